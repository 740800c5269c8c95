# Project-wide build helpers: warning flags, sanitizers and the target helpers that every
# folder's CMakeLists.txt uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(benchmark QUIET)
find_package(prometheus-cpp CONFIG REQUIRED)
find_library(LEVELDB_LIB leveldb REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)

add_compile_definitions(MSGPACK_NO_BOOST)

set(QV_WARNINGS -Wall -Wextra -Werror)
if(QV_THREAD_SAFETY)
  list(APPEND QV_WARNINGS -Wthread-safety -Wthread-safety-beta)
endif()

if(QV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# qv_library(NAME SOURCES ... DEPS ...): a static library of project code.
function(qv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# qv_test(NAME SOURCES ... DEPS ... LABELS ... [CASES FILTER]): a GoogleTest binary whose cases
# (all, or those the GoogleTest filter selects) CTest runs one by one (see qv_test_cases).
# Further environment goes on the target's QV_TEST_ENV property; it may hold generator expressions.
function(qv_test name)
  cmake_parse_arguments(A "" "CASES" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  # The same usage requirements (defines) as qv_test_pch, so its header can be reused.
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main fmt::fmt
                        nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM qv_test_pch)
  target_compile_options(${name} PRIVATE ${QV_TEST_WARNING_EXCEPTIONS})
  set_property(TARGET ${name} PROPERTY QV_TEST_ENV
    "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(QV_SANITIZE STREQUAL "thread")
    # The Debian build of LevelDB is not instrumented; its own synchronisation is invisible to
    # ThreadSanitizer (and daemons the tests start inherit the setting).
    set_property(TARGET ${name} APPEND PROPERTY QV_TEST_ENV
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  qv_test_cases(${name} FILTER "${A_CASES}" LABELS ${A_LABELS})
endfunction()

# qv_test_cases(TARGET [FILTER F] [LABELS ...] [PROPERTIES ...]): registers each case of the
# GoogleTest binary TARGET that the filter F selects as the CTest test TARGET.Suite.Case, so that
# `ctest -j` spreads the cases of one binary too. The cases are listed when ctest starts, not at
# build time (a sanitizer build would otherwise run every binary as it links). PROPERTIES takes
# single-valued test properties (RESOURCE_LOCK, TIMEOUT); the target's QV_TEST_ENV and the labels
# are set by a script of their own, since the listing's PROPERTIES split list values.
function(qv_test_cases target)
  cmake_parse_arguments(A "" "FILTER" "LABELS;PROPERTIES" ${ARGN})
  string(MAKE_C_IDENTIFIER "${target}_cases_${A_FILTER}" list)
  set(filter)
  if(A_FILTER)
    set(filter TEST_FILTER "${A_FILTER}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       TEST_PREFIX "${target}." TEST_LIST ${list} ${filter}
                       PROPERTIES ${A_PROPERTIES})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${list}_properties.cmake")
  # Read by ctest after the listing's own script, which sets the list of the cases' names.
  file(GENERATE OUTPUT "${script}" CONTENT "foreach(t IN LISTS ${list})
  set_tests_properties(\"\${t}\" PROPERTIES
    ENVIRONMENT \"$<GENEX_EVAL:$<TARGET_PROPERTY:${target},QV_TEST_ENV>>\"
    LABELS \"${A_LABELS}\")
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# qv_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with QV_FUZZ.
function(qv_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QV_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QV_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt, so that a new
# module touches only its own folder.
macro(qv_add_subfolders)
  file(GLOB _qv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _qv_children)
  foreach(_qv_child ${_qv_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_qv_child}/CMakeLists.txt)
      add_subdirectory(${_qv_child})
    endif()
  endforeach()
endmacro()

# g++ 12 reports false array-bounds and uninitialised-use warnings on tables of test cases that
# hold std::string members; they stay errors in the daemon's own code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QV_TEST_WARNING_EXCEPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-maybe-uninitialized)
endif()

# One precompiled header shared by every test binary: GoogleTest, JSON and the standard headers
# dominate their compile time.
add_library(qv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
target_include_directories(qv_test_pch PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
target_compile_options(qv_test_pch PRIVATE ${QV_WARNINGS} ${QV_TEST_WARNING_EXCEPTIONS})
target_link_libraries(qv_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(qv_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
  <chrono> <functional> <map> <memory> <optional> <string> <string_view> <thread> <vector>)
