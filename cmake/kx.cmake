# Shared compiler settings and helpers for every target of the project.

set(KX_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KX_WARNINGS -Wall -Wextra -Wshadow-uncaptured-local -Wnon-virtual-dtor
      -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)
endif()
if(KX_WERROR)
  list(APPEND KX_WARNINGS -Werror)
endif()

if(KX_LINE_TABLES)
  foreach(var CMAKE_C_FLAGS_DEBUG CMAKE_C_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_DEBUG CMAKE_CXX_FLAGS_RELWITHDEBINFO)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" ${var} "${${var}}")
  endforeach()
  # Compressed debug sections: a third of the size again; debuggers and symbolizers read them.
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(KX_LINKER)
  # A faster linker: over a hundred test programs link the whole static library stack each.
  add_link_options(-fuse-ld=${KX_LINKER})
endif()

if(KX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(KX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KX_FUZZ needs clang (configure with CXX=clang++-14)")
  endif()
  # clang-14 cannot emit UBSan's function-type check for split coroutine functions ("Cannot
  # represent a difference across sections"), so that one check is off in the fuzz build.
  # Undefined behaviour stops the program (a test fails, a fuzz target reports a finding), as in
  # the gcc sanitizer build. Programs and tests linked without libFuzzer get the sanitizer
  # runtime's empty coverage callbacks.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Standalone Asio without Boost; coroutines are used by the runtime kit.
# ASIO_DISABLE_STD_ALIGNED_ALLOC: whether Asio uses aligned_alloc otherwise depends on what a
# translation unit included first, and units that disagree free with the wrong function.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fcoroutines)
else()
  # Asio does not detect clang's support for the standard <coroutine> header by itself.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# kx_library(NAME DIR [DEPS ...]): a static library of every .cpp under DIR
# (recursively), with the project's warnings. Files named main.cpp are left out.
function(kx_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KX_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kx_test(NAME SOURCES... DEPS ... [LABELS ...]): a GoogleTest program registered with ctest.
# With -DKX_LENIENT_TESTS=ON (for a developer's own build tree in a shared checkout), a test
# whose sources are not all present yet is left out with a warning instead of failing the
# configure step. CI never sets it.
option(KX_LENIENT_TESTS "Skip tests whose source files are missing" OFF)
# Every test program compiles the headers below (GoogleTest, Asio, fmt, the standard library)
# once, from one precompiled header; parsing them took about half of each test file's compile.
option(KX_TEST_PCH "Precompile the headers every test includes" ON)
function(kx_test_pch_target)
  if(NOT KX_TEST_PCH OR TARGET kx_test_pch)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/kx_test_pch.cpp)
  file(WRITE ${src} "// The precompiled header of every test program is built from this file.\n")
  add_library(kx_test_pch OBJECT ${src})
  target_compile_options(kx_test_pch PRIVATE ${KX_WARNINGS})
  if(KX_FUZZ)
    target_compile_options(kx_test_pch PRIVATE -O0)
  endif()
  # The header is only valid where the macros its headers read are defined alike: every test
  # links fmt (FMT_SHARED) and GoogleTest (GTEST_HAS_PTHREAD), and is compiled with the
  # _REENTRANT that some pkg-config libraries add (glibc ignores it).
  target_link_libraries(kx_test_pch PRIVATE fmt::fmt GTest::gtest GTest::gmock)
  target_compile_definitions(kx_test_pch PRIVATE _REENTRANT)
  target_precompile_headers(kx_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <asio.hpp> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
    <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream>
    <string> <string_view> <thread> <unordered_map> <variant> <vector>)
endfunction()
function(kx_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(KX_LENIENT_TESTS)
    foreach(src IN LISTS ARG_SOURCES)
      if(NOT IS_ABSOLUTE ${src})
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      if(NOT EXISTS ${src})
        message(WARNING "kx_test ${name}: ${src} is missing; test left out")
        return()
      endif()
    endforeach()
    foreach(dep IN LISTS ARG_DEPS)
      if(dep MATCHES "^(kx_|tessel_|quorix_)" AND NOT TARGET ${dep})
        message(WARNING "kx_test ${name}: library ${dep} is not defined; test left out")
        return()
      endif()
    endforeach()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KX_WARNINGS})
  if(KX_TEST_PCH)
    kx_test_pch_target()
    target_precompile_headers(${name} REUSE_FROM kx_test_pch)
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_compile_definitions(${name} PRIVATE _REENTRANT)
  endif()
  if(KX_FUZZ)
    # The fuzz tree builds its libraries at -O1 for the fuzz targets; a test's own sources
    # compile in half the time at -O0 (as in the gcc sanitizer tree), where the sanitizers'
    # instrumentation costs most of the compile time.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  set(timeout 120)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  if("tsan" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY KX_TSAN_TESTS ${name})
  endif()
  if("unit" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY KX_UNIT_TESTS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
  # Labels are set by a file included after the discovered tests: a list value ("unit;tsan")
  # does not survive gtest_discover_tests' PROPERTIES. COST N makes a parallel ctest start the
  # program's tests before cheaper ones (a long test started last stretches the whole run).
  set(cost "")
  if(ARG_COST)
    set(cost " COST ${ARG_COST}")
  endif()
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\"${cost})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# kx_fuzz(NAME SOURCE DEPS ...): a libFuzzer target.
function(kx_fuzz name src)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KX_FUZZ_TARGETS ${name})
endfunction()

# kx_bench(NAME SOURCES... DEPS ...): a Google Benchmark program.
function(kx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# A benchmark that starts the built kx-rdpd against real peers and reads their X displays.
function(kx_server_peer_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT TARGET PkgConfig::KX_PEER_BENCH_X11)
    pkg_check_modules(KX_PEER_BENCH_X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
  endif()
  kx_bench(${name} SOURCES ${ARG_SOURCES} DEPS PkgConfig::KX_PEER_BENCH_X11)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE KX_RDPD_PATH="$<TARGET_FILE:kx-rdpd>")
  add_dependencies(${name} kx-rdpd)
endfunction()
