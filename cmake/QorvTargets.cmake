# Shared compile settings for every Qorv target.
add_library(qorv_options INTERFACE)
target_compile_options(qorv_options INTERFACE -Wall -Wextra -Wno-unused-parameter
  # Every target compiles as threaded code (RE2's package flags would give
  # -pthread only to some), so that one precompiled prefix fits them all.
  -pthread
  # Boost 1.74's Asio uses std::exchange without including <utility>.
  -include utility
  # Line tables only: enough for symbolised stack traces and sanitizer
  # reports, and a quarter less compile time than full debug information
  # in this template-heavy code.
  $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
target_compile_definitions(qorv_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_STACKTRACE_USE_ADDR2LINE)
target_include_directories(qorv_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang 16 is the first Debian clang that compiles libstdc++ 12's
  # <expected> (it needs conditionally trivial destructors), but like every
  # clang up to 18 it announces concepts as 201907, which hides <expected>:
  # announce what it implements.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile libstdc++'s <expected>; use clang 16")
  endif()
  target_compile_options(qorv_options INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
target_link_libraries(qorv_options INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
# lld links these large static programs (the test binaries above all, with
# the sanitizers' runtime) in a fraction of GNU ld's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QORV_HAVE_LLD)
if(QORV_HAVE_LLD)
  target_link_options(qorv_options INTERFACE -fuse-ld=lld)
endif()

# libtorrent's compile definitions (its ABI, and how it configures Asio) on
# every target, not only those that include its headers: Asio then means the
# same in every library, and all of them can share one precompiled prefix.
target_compile_definitions(qorv_options INTERFACE
  $<TARGET_PROPERTY:LibtorrentRasterbar::torrent-rasterbar,INTERFACE_COMPILE_DEFINITIONS>)

# QORV_ASAN and QORV_TSAN tell the code which sanitizer it runs under
# (g++ announces it with __SANITIZE_ADDRESS__, clang 16 with nothing).
if(QORV_SANITIZE)
  target_compile_definitions(qorv_options INTERFACE QORV_ASAN=1)
  target_compile_options(qorv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qorv_options INTERFACE -fsanitize=address,undefined)
endif()
# QORV_FUZZ: tests/fuzz gives its targets' libraries libFuzzer's coverage.
if(QORV_FUZZ AND (NOT QORV_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  message(FATAL_ERROR "QORV_FUZZ needs QORV_SANITIZE=ON and clang")
endif()
if(QORV_TSAN)
  target_compile_definitions(qorv_options INTERFACE QORV_TSAN=1)
  target_compile_options(qorv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qorv_options INTERFACE -fsanitize=thread)
endif()

set(QORV_TEST_OPT -O0 CACHE STRING "optimisation of the test programs' own code")
# Test code compiles unoptimised, and most of its time goes to the templates
# each batch instantiates again (GoogleTest's, Asio's, JSON's): batches twice
# the size take a seventh less time.
set(QORV_TEST_UNITY_BATCH 32 CACHE STRING "source files in one batch of test code")
# qorv_test_code(target [GTEST]): test code (a test program, a fixture
# library, a child program a test starts) compiles as the test programs do,
# with QORV_TEST_OPT whatever the build type; with GTEST (it includes and
# links GoogleTest, so its flags match the test prefix's) it reuses the
# test programs' precompiled prefix.
function(qorv_test_code target)
  cmake_parse_arguments(ARG "GTEST" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${QORV_TEST_OPT})
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${QORV_TEST_UNITY_BATCH})
  if(QORV_PCH AND ARG_GTEST)
    target_precompile_headers(${target} REUSE_FROM qorv_prefix_tests)
  endif()
endfunction()

# The precompiled prefixes (cmake/precompiled_prefix.h): compiled once per
# tree by two small targets whose flags match those of the targets that
# reuse them, one for the libraries and one, unoptimised and with GoogleTest,
# for the test programs. On by default with clang, which loads what a batch
# uses of a precompiled header lazily (a library batch compiles in about
# three fifths of its time). g++ reads the whole image (430 MiB here) into
# every batch, which costs more than parsing the headers: off by default.
set(qorv_pch_default OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(qorv_pch_default ON)
endif()
option(QORV_PCH "Precompile the heavy headers once per build tree" ${qorv_pch_default})
if(QORV_PCH)
  set(qorv_prefix_deps qorv_options LibtorrentRasterbar::torrent-rasterbar fmt::fmt nlohmann_json::nlohmann_json Boost::headers)
  add_library(qorv_prefix_libs STATIC ${CMAKE_CURRENT_LIST_DIR}/precompiled_prefix.cpp)
  target_link_libraries(qorv_prefix_libs PRIVATE ${qorv_prefix_deps})
  target_precompile_headers(qorv_prefix_libs PRIVATE ${CMAKE_CURRENT_LIST_DIR}/precompiled_prefix.h)
  if(QORV_BUILD_TESTS)
    add_library(qorv_prefix_tests STATIC ${CMAKE_CURRENT_LIST_DIR}/precompiled_prefix.cpp)
    target_compile_options(qorv_prefix_tests PRIVATE ${QORV_TEST_OPT})
    target_link_libraries(qorv_prefix_tests PRIVATE ${qorv_prefix_deps} GTest::gmock GTest::gtest)
    target_precompile_headers(qorv_prefix_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/precompiled_test_prefix.h)
  endif()
endif()

# qorv_library(name SOURCES ... DEPS ...): one static library per subsystem.
function(qorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # A subsystem folder whose first sources have not landed yet.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qorv_options ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC qorv_options ${ARG_DEPS})
  if(QORV_PCH)
    target_precompile_headers(${name} REUSE_FROM qorv_prefix_libs)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # A clang tree checks the locking annotations (base/mutex.h) as it
    # compiles: a guarded member touched without its lock fails the build.
    target_compile_options(${name} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()

# Gives `target` a path as the macro `define` through a header generated in
# the build tree, <qorv_paths/DEFINE.h>, which only the files that use the
# path include. A compile definition would put this tree's absolute path on
# every compile line of the target, so that no file of it could reuse what
# another checkout put into the shared compiler cache. `value` may hold
# generator expressions ($<TARGET_FILE:...>).
function(qorv_path_header target define value)
  set(dir ${CMAKE_BINARY_DIR}/generated/${target})
  file(GENERATE OUTPUT ${dir}/qorv_paths/${define}.h
       CONTENT "#pragma once\n#define ${define} \"${value}\"\n")
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# qorv_test(name SOURCES ... DEPS ... [LABELS ...] [EXHAUSTS_DESCRIPTORS
# gtest-filter]): one GoogleTest binary, each test case registered with CTest.
function(qorv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;EXHAUSTS_DESCRIPTORS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # A test program's own code is compiled unoptimised in every tree (the
  # test sources, mostly GoogleTest and Asio templates, then compile in two
  # thirds of the time). A template that both the test and the code under
  # test instantiate out of line (JSON's, the standard library's) is linked
  # from the test's unoptimised copy, since the test's objects come first:
  # code heavy in them runs slower in a test program than in Qorv (a
  # start-up loading 400 tasks about four times). QORV_TEST_OPT=-O1 lifts
  # that, for a third more compile time of the tests.
  target_link_libraries(${name} PRIVATE qorv_options qorv_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  qorv_test_code(${name} GTEST)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Listing a sanitizer build's tests on a busy machine can take longer than
  # the default 5 s.
  set(discover DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set(properties TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  if(QORV_SANITIZE AND ARG_EXHAUSTS_DESCRIPTORS)
    # Tests that use up every descriptor of their process (the filter names
    # them) run without UBSan's dynamic-type check, and keep all the others:
    # that check reads an object's vtable through a pipe the first time it
    # meets a type, and with no descriptor free it reports any such object,
    # std::system_category() included, as having an invalid vptr.
    gtest_discover_tests(${name} ${discover} TEST_FILTER "-${ARG_EXHAUSTS_DESCRIPTORS}"
      TEST_LIST ${name}_TESTS PROPERTIES ${properties})
    gtest_discover_tests(${name} ${discover} TEST_FILTER "${ARG_EXHAUSTS_DESCRIPTORS}"
      TEST_LIST ${name}_DESCRIPTOR_TESTS PROPERTIES ${properties}
      ENVIRONMENT_MODIFICATION "UBSAN_OPTIONS=string_append::suppressions=${CMAKE_SOURCE_DIR}/tests/ubsan-no-descriptors.supp")
  else()
    gtest_discover_tests(${name} ${discover} PROPERTIES ${properties})
  endif()
endfunction()
