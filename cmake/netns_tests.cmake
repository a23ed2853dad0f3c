# velm_discover_netns_tests(target LABELS ...): registers every test of a GoogleTest program,
# each to run in a network namespace of its own (testing/netns/run_in_netns.sh). Programs whose
# tests start cores, gather candidates from every interface or run path attempts use it, so
# their packets stay inside namespaces the tests made. A test is "skipped" (77) where
# namespaces cannot be made.
function(velm_discover_netns_tests target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
               sh ${PROJECT_SOURCE_DIR}/testing/netns/run_in_netns.sh)
  gtest_discover_tests(${target} PROPERTIES SKIP_RETURN_CODE 77 ${ARGN})
endfunction()
