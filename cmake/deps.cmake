# Third-party packages, all from Debian's archive. The cross build sees only the headers
# of fmt and nlohmann-json, through a private include folder of symlinks, so no Linux
# system header leaks into a Windows compile; fmt's implementation is compiled once there.

find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING)
  set(hdr ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${hdr})
  foreach(d fmt nlohmann)
    if(NOT EXISTS ${hdr}/${d})
      file(CREATE_LINK /usr/include/${d} ${hdr}/${d} SYMBOLIC)
    endif()
  endforeach()
  add_library(kestrune_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/fmt/fmt_impl.cpp)
  target_include_directories(kestrune_fmt SYSTEM PUBLIC ${hdr})
  add_library(kestrune_json INTERFACE)
  target_include_directories(kestrune_json SYSTEM INTERFACE ${hdr})
  add_library(kestrune_gcrypt INTERFACE)
  target_link_libraries(kestrune_gcrypt INTERFACE gcrypt gpg-error ws2_32)
else()
  find_package(fmt REQUIRED)
  add_library(kestrune_fmt INTERFACE)
  target_link_libraries(kestrune_fmt INTERFACE fmt::fmt)
  find_package(nlohmann_json REQUIRED)
  add_library(kestrune_json INTERFACE)
  target_link_libraries(kestrune_json INTERFACE nlohmann_json::nlohmann_json)
  add_library(kestrune_gcrypt INTERFACE)
  target_link_libraries(kestrune_gcrypt INTERFACE gcrypt gpg-error)
endif()

# GoogleTest from Debian's source package, built with our own flags (sanitizers, MinGW).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
add_library(kestrune_gtest_main INTERFACE)
target_link_libraries(kestrune_gtest_main INTERFACE gtest gmock gtest_main Threads::Threads)
