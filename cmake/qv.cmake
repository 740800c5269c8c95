# Project-wide build helpers: warning flags, sanitizers and the target helpers that every
# folder's CMakeLists.txt uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(benchmark QUIET)
find_package(prometheus-cpp CONFIG REQUIRED)
find_library(LEVELDB_LIB leveldb REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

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

# qv_test(NAME SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(qv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QV_WARNINGS})
  # The same usage requirements (defines) as qv_test_pch, so its header can be reused.
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main fmt::fmt
                        nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM qv_test_pch)
  target_compile_options(${name} PRIVATE ${QV_TEST_WARNING_EXCEPTIONS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(QV_SANITIZE STREQUAL "thread")
    # The Debian build of LevelDB is not instrumented; its own synchronisation is invisible to
    # ThreadSanitizer (and daemons the tests start inherit the setting).
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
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
