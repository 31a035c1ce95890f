# The C++ tests: three GoogleTest programs, every case of which CTest lists and runs as a test
# of its own (in a process of its own), side by side with `ctest -j`:
#   velmora_tests        the units; they share nothing, so any number run at once.
#   velmora_mysql_tests  the cases of the MariaDB server. They share one throwaway server (the
#                        fixture `mysql_server`, started once per ctest run) and run one at a
#                        time, since some change the server's global settings or freeze it.
#   velmora_stress_tests many threads and processes over one file tree each: run alone, so
#                        that they load the machine as they were meant to.
# Included from the top-level CMakeLists.txt with VELMORA_BUILD_TESTS=ON.

set(VELMORA_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp)
file(GLOB VELMORA_TEST_SOURCES CONFIGURE_DEPENDS ${VELMORA_TEST_DIR}/*_test.cpp)
# The cases of the server are those of the files that include its header (looked for again
# whenever a test file changes).
set(VELMORA_MYSQL_TEST_SOURCES "")
foreach(source ${VELMORA_TEST_SOURCES})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(STRINGS ${source} uses_server REGEX "^#include \"mysql_test_server\\.h\"")
  if(uses_server)
    list(APPEND VELMORA_MYSQL_TEST_SOURCES ${source})
  endif()
endforeach()
set(VELMORA_STRESS_TEST_SOURCES ${VELMORA_TEST_SOURCES})
list(FILTER VELMORA_STRESS_TEST_SOURCES INCLUDE REGEX "/stress_[a-z_]*_test\\.cpp$")
list(REMOVE_ITEM VELMORA_TEST_SOURCES ${VELMORA_MYSQL_TEST_SOURCES} ${VELMORA_STRESS_TEST_SOURCES})

# The time a test program may take to list its cases (longer under the sanitizers).
set(VELMORA_TEST_DISCOVERY_TIMEOUT 60)
# The longest a single case may run (the longest take about a minute under the sanitizers): a
# case that hangs fails then instead of holding up the whole run.
set(VELMORA_TEST_TIMEOUT 600)

# The main() of every test program, compiled once.
add_library(velmora_test_main OBJECT ${VELMORA_TEST_DIR}/test_main.cpp)
target_compile_options(velmora_test_main PRIVATE ${VELMORA_WARNINGS})
target_link_libraries(velmora_test_main PRIVATE GTest::gtest)

function(velmora_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PROPERTIES")
  add_executable(${name} ${arg_SOURCES} $<TARGET_OBJECTS:velmora_test_main>)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE velmora_core GTest::gtest)
  # Listed when ctest runs, with the environment of that run (the sanitizers' options).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${VELMORA_TEST_DISCOVERY_TIMEOUT}
                       PROPERTIES TIMEOUT ${VELMORA_TEST_TIMEOUT} ${arg_PROPERTIES})
endfunction()

velmora_test_program(velmora_tests SOURCES ${VELMORA_TEST_SOURCES})
velmora_test_program(velmora_stress_tests SOURCES ${VELMORA_STRESS_TEST_SOURCES} PROPERTIES RUN_SERIAL TRUE)

# The shared server lives in a directory of its own per build tree, under /tmp so that the
# path of its socket stays short.
string(SHA1 build_tree_hash "${CMAKE_CURRENT_BINARY_DIR}")
string(SUBSTRING "${build_tree_hash}" 0 12 build_tree_hash)
set(VELMORA_TEST_MYSQL_SERVER_DIR /tmp/velmora-ctest-mysql-${build_tree_hash})
set(VELMORA_MYSQL_FIXTURE ${VELMORA_TEST_DIR}/mysql-server-fixture)
add_test(NAME mysql_server_start COMMAND ${VELMORA_MYSQL_FIXTURE} start ${VELMORA_TEST_MYSQL_SERVER_DIR})
add_test(NAME mysql_server_stop COMMAND ${VELMORA_MYSQL_FIXTURE} stop ${VELMORA_TEST_MYSQL_SERVER_DIR})
set_tests_properties(mysql_server_start PROPERTIES FIXTURES_SETUP mysql_server RESOURCE_LOCK mysql_server)
set_tests_properties(mysql_server_stop PROPERTIES FIXTURES_CLEANUP mysql_server RESOURCE_LOCK mysql_server)
velmora_test_program(
  velmora_mysql_tests SOURCES ${VELMORA_MYSQL_TEST_SOURCES} ${VELMORA_TEST_DIR}/mysql_test_server.cpp
  PROPERTIES FIXTURES_REQUIRED mysql_server RESOURCE_LOCK mysql_server
             ENVIRONMENT VELMORA_TEST_MYSQL_SERVER_DIR=${VELMORA_TEST_MYSQL_SERVER_DIR})
