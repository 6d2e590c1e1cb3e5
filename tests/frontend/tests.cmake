# The front end's tests, run by node: pure logic with node's own test runner,
# and the browser tests (headless chromium driving the pages that the
# command harness serves from the real core).
find_program(NODE_PROGRAM node REQUIRED)
set(NOVRA_FRONTEND_TESTS ${CMAKE_SOURCE_DIR}/tests/frontend)

file(GLOB FRONTEND_UNIT_TESTS CONFIGURE_DEPENDS ${NOVRA_FRONTEND_TESTS}/unit/*.test.mjs)
if(FRONTEND_UNIT_TESTS)
  add_test(NAME frontend_unit COMMAND ${NODE_PROGRAM} --test ${FRONTEND_UNIT_TESTS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(frontend_unit PROPERTIES TIMEOUT 300 LABELS frontend)
endif()

file(GLOB FRONTEND_BROWSER_TESTS CONFIGURE_DEPENDS ${NOVRA_FRONTEND_TESTS}/browser/*.test.mjs)
foreach(test_file ${FRONTEND_BROWSER_TESTS})
  get_filename_component(name ${test_file} NAME_WE)
  add_test(NAME frontend_browser_${name} COMMAND ${NODE_PROGRAM} --test ${test_file}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # A browser test runs chromium, the harness and often the fake agent at
  # once: it takes two of ctest's slots, so a full parallel run on a small
  # machine never starts more browsers than it has cores for. The pressing
  # of every button takes four minutes on two busy cores: the budget leaves
  # room beyond that.
  set_tests_properties(frontend_browser_${name} PROPERTIES TIMEOUT 900 PROCESSORS 2 LABELS frontend
    ENVIRONMENT "NOVRA_HARNESS=${CMAKE_BINARY_DIR}/novra-harness;NOVRA_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts")
endforeach()
