# Shared build rules: warnings, sanitizers and the library/test helpers every folder uses.

set(KESTRUNE_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
# g++ 12 at -O2/-O3 reports these for inlined standard-library copies that cannot happen
# (GCC bugs 105329, 105651, 106199). They stay warnings in optimised builds; the debug and
# sanitizer builds, where they are reliable, still fail on them.
set(gcc_optimised $<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>)
list(APPEND KESTRUNE_WARNINGS
    $<${gcc_optimised}:-Wno-error=restrict>
    $<${gcc_optimised}:-Wno-error=array-bounds>
    $<${gcc_optimised}:-Wno-error=stringop-overflow>
    $<${gcc_optimised}:-Wno-error=stringop-overread>)

if(KESTRUNE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# lld links the large sanitizer test programs in well under half of bfd's time.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KESTRUNE_HAVE_LLD)
  if(KESTRUNE_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(WIN32)
  add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  add_link_options(-static)
endif()

# kestrune_library(NAME
#   SOURCES a.cpp …            portable sources
#   LINUX / WINDOWS …          platform files (*_linux.cpp / *_windows.cpp)
#   DEPS …                     libraries this one builds on
#   TESTS …                    unit test sources, built into one NAME_test executable
#   TEST_DEPS …                extra libraries for the tests
#   LINUX_TESTS / WINDOWS_TESTS …
#   INTEGRATION_TESTS …        tests that need root and namespaces (Linux only, label integration))
function(kestrune_library name)
  cmake_parse_arguments(K "" ""
    "SOURCES;LINUX;WINDOWS;DEPS;TESTS;TEST_DEPS;LINUX_TESTS;WINDOWS_TESTS;INTEGRATION_TESTS" ${ARGN})
  set(srcs ${K_SOURCES})
  if(WIN32)
    list(APPEND srcs ${K_WINDOWS})
  else()
    list(APPEND srcs ${K_LINUX})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(vis PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(vis INTERFACE)
  endif()
  add_library(kestrune::${name} ALIAS ${name})
  target_include_directories(${name} ${vis} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} ${vis} ${K_DEPS})
  if(srcs)
    target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
    if(TARGET kestrune_lib_pch)
      # The precompiled headers include fmt's: the same flags as where they were made.
      target_link_libraries(${name} PRIVATE kestrune_fmt)
      target_precompile_headers(${name} REUSE_FROM kestrune_lib_pch)
    endif()
  endif()

  set(tests ${K_TESTS})
  if(WIN32)
    list(APPEND tests ${K_WINDOWS_TESTS})
  else()
    list(APPEND tests ${K_LINUX_TESTS})
  endif()
  if(tests AND NOT KESTRUNE_FUZZ)
    kestrune_test(${name}_test SOURCES ${tests} DEPS ${name} ${K_TEST_DEPS})
  endif()
  if(K_INTEGRATION_TESTS AND NOT WIN32 AND NOT KESTRUNE_FUZZ)
    kestrune_test(${name}_integration_test SOURCES ${K_INTEGRATION_TESTS}
                  DEPS ${name} ${K_TEST_DEPS} LABELS integration)
  endif()
endfunction()

# One executable per folder keeps Wine's per-process start cost low.
function(kestrune_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} kestrune_gtest_main)
  target_compile_options(${name} PRIVATE ${KESTRUNE_WARNINGS})
  if(TARGET kestrune_test_pch)
    target_link_libraries(${name} PRIVATE kestrune_fmt)
    target_precompile_headers(${name} REUSE_FROM kestrune_test_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  # Under Wine a test program now and then finishes its tests but never exits: a short
  # limit cuts it off so that the run's repeat gets to try it again (the slowest Windows
  # unit test takes well under a minute).
  set(timeout 900)
  if(WIN32)
    set(timeout 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endfunction()
