# terminal_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [SERVER_PART])
# One library per package. Headers are included as "<package>/<file>.hpp"
# from the src/ root. SERVER_PART: the library holds a part of the server's
# parts list (src/server/parts.cpp) or an app of src/server/apps.cpp, so the
# server links it; the server's own link list does not grow by hand. The
# comment line right above the call is `# purpose: <one line>`, which
# scripts/package-table.sh reads into the library list of
# docs/architecture.md.
function(terminal_library name)
  cmake_parse_arguments(ARG "SERVER_PART" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SERVER_PART)
    set_property(GLOBAL APPEND PROPERTY TERMINAL_SERVER_PARTS ${name})
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# terminal_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [PG] [LOCK <resource>])
# One test program per package; each gtest case becomes its own ctest test.
# Every test program links testsupport (tests/support). PG: the program holds
# cases on the private PostgreSQL server, whose names end in /postgres; those
# get the label pg instead of LABELS, so a run without a server can leave
# them out with -LE pg. LOCK: the cases share something outside the process
# (a login's home directory), so ctest runs no two cases holding the same
# resource at once.
function(terminal_test name)
  cmake_parse_arguments(ARG "PG" "LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testsupport GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  set(lock)
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  list(APPEND props ${lock})
  if(ARG_PG)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*/postgres" PROPERTIES ${props})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "*/postgres"
      PROPERTIES LABELS "pg" TIMEOUT 300 ${lock})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  endif()
endfunction()

# terminal_bench(<name> SOURCES <files...> DEPS <targets...>)
function(terminal_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # bench/ for what the benchmarks share (support/).
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  # bench_main (bench/support/main.cpp) makes the process-wide objects for
  # the run; a program with a main of its own keeps it.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} bench_main benchmark::benchmark)
endfunction()
