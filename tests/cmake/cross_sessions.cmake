# A cross build's sessions once more with one end built for this machine:
# the target's client against this machine's listener, and this machine's
# client against the target's listener, each through every session test;
# then every pairing over the same files, byte for byte against the pair of
# this machine's own.
add_dependencies(session_tests native_programs)
gtest_discover_tests(session_tests TEST_PREFIX "native_listener."
    PROPERTIES TIMEOUT 180 ENVIRONMENT WORDFEED_TEST_LISTENER=native)
gtest_discover_tests(session_tests TEST_PREFIX "native_client."
    PROPERTIES TIMEOUT 180 ENVIRONMENT WORDFEED_TEST_CLIENT=native)

add_test(NAME cross_and_native_programs_exchange_the_same_bytes
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cmake/cross_sessions.sh ${PROJECT_SOURCE_DIR}
        ${native_wordfeed} ${native_display_listener} ${tested_wordfeed} ${tested_display_listener})
set_tests_properties(cross_and_native_programs_exchange_the_same_bytes PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
