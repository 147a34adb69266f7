# The session tests once more, with the Linux program under valgrind's
# memcheck: a memory error, or any block the client leaves allocated at its
# exit, ends it with status 99 and a report on its standard error, and so
# fails the session that ran it.
#
# The harness starts WORDFEED_PATH, so a second build of it starts a launcher
# that runs the program under valgrind instead; everything else in it is the
# same as in test_support.
# Valgrind cannot run a program built with a sanitizer.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
endif()
if(CMAKE_CROSSCOMPILING)
    add_skipped_test(memcheck.session_tests
        "valgrind runs only programs of this machine, not the target's under qemu; the native build runs these")
    return()
endif()
find_program(WORDFEED_VALGRIND valgrind)
if(NOT WORDFEED_VALGRIND)
    add_skipped_test(memcheck.session_tests "the memcheck session tests need valgrind (package valgrind)")
    return()
endif()

set(memcheck_launcher ${CMAKE_CURRENT_BINARY_DIR}/wordfeed_under_memcheck)
file(GENERATE OUTPUT ${memcheck_launcher}
    CONTENT "#!/bin/sh\nexec '${WORDFEED_VALGRIND}' --quiet --error-exitcode=99 --leak-check=full \
--show-leak-kinds=all --errors-for-leak-kinds=all '$<TARGET_FILE:wordfeed>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

add_library(test_support_memcheck STATIC $<TARGET_PROPERTY:test_support,SOURCES>)
target_link_libraries(test_support_memcheck PUBLIC GTest::gtest wordfeed_warnings)
target_include_directories(test_support_memcheck PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(test_support_memcheck PRIVATE
    "$<FILTER:$<TARGET_PROPERTY:test_support,COMPILE_DEFINITIONS>,EXCLUDE,^WORDFEED_PATH=>"
    WORDFEED_PATH="${memcheck_launcher}")

add_executable(memcheck_session_tests client/client_session_test.cpp)
target_link_libraries(memcheck_session_tests PRIVATE test_support_memcheck GTest::gtest_main wordfeed_warnings)
add_dependencies(memcheck_session_tests wordfeed display_listener)
# Valgrind keeps descriptors of its own, so the session under a limit of 16
# descriptors cannot start the client under it.
gtest_discover_tests(memcheck_session_tests TEST_PREFIX "memcheck."
    TEST_FILTER "-*every_file_opened_is_closed_again*"
    PROPERTIES TIMEOUT 300)
