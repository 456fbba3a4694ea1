# Precompiled headers. Nearly every file parses the same big installed headers (GoogleTest,
# fmt, the standard library); parsing them once per build instead of once per file takes a
# large share off the build. Only installed headers go in, so editing one of ours never
# rebuilds everything. Off in the fuzz build, whose targets differ in their flags.
option(KESTRUNE_PCH "Precompile the common installed headers" ON)
if(KESTRUNE_FUZZ OR NOT KESTRUNE_PCH)
  return()
endif()

set(kestrune_pch_std
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <thread>
  <unordered_map> <utility> <vector>)

# The libraries' files.
add_library(kestrune_lib_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/pch.cpp)
target_link_libraries(kestrune_lib_pch PRIVATE kestrune_fmt)
target_include_directories(kestrune_lib_pch PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(kestrune_lib_pch PRIVATE ${KESTRUNE_WARNINGS})
target_precompile_headers(kestrune_lib_pch PRIVATE <fmt/format.h> ${kestrune_pch_std})

# The test files: the same plus GoogleTest and GoogleMock.
add_library(kestrune_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/pch.cpp)
target_link_libraries(kestrune_test_pch PRIVATE kestrune_fmt kestrune_gtest_main)
target_include_directories(kestrune_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(kestrune_test_pch PRIVATE ${KESTRUNE_WARNINGS})
target_precompile_headers(kestrune_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h>
                          ${kestrune_pch_std})
