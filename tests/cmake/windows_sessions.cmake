# The end-to-end tests a second time, against the Windows programs under
# Wine: both are cross-compiled with the windows preset into this build's own
# windows/ folder. The session tests run with WORDFEED_TEST_CLIENT=windows,
# the listener's own tests with WORDFEED_TEST_LISTENER=windows, and a few
# sessions with both, wordfeed.exe against display_listener.exe.
find_program(WORDFEED_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(WORDFEED_MINGW_OBJDUMP NAMES x86_64-w64-mingw32-objdump)
find_program(WORDFEED_WINE_LOADER NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine)
find_program(WORDFEED_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib64/wine)

set(windows_client ${CMAKE_BINARY_DIR}/windows/wordfeed.exe)
set(windows_listener ${CMAKE_BINARY_DIR}/windows/display_listener.exe)
set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)
target_compile_definitions(test_support PRIVATE
    WINDOWS_CLIENT_PATH="${windows_client}"
    WINDOWS_LISTENER_PATH="${windows_listener}"
    WINE_LOADER_PATH="${WORDFEED_WINE_LOADER}"
    WINESERVER_PATH="${WORDFEED_WINESERVER}"
    WINE_PREFIX_TEMPLATE="${wine_prefix}")

if(CMAKE_CROSSCOMPILING)
    add_skipped_test(windows.session_tests
        "the Windows programs are tested by the build for this machine, not by a cross build")
    return()
endif()

# The ThreadSanitizer build tests this machine's threads alone.
option(WORDFEED_WINDOWS_TESTS "Test the Windows programs under Wine where the cross compiler and Wine are found" ON)
set(missing "")
if(NOT WORDFEED_WINDOWS_TESTS)
    add_skipped_test(windows.session_tests "WORDFEED_WINDOWS_TESTS is OFF")
    return()
endif()
if(NOT WORDFEED_MINGW_CXX OR NOT WORDFEED_MINGW_OBJDUMP)
    string(APPEND missing " x86_64-w64-mingw32-g++ and -objdump (package g++-mingw-w64-x86-64)")
endif()
if(NOT WORDFEED_WINE_LOADER OR NOT WORDFEED_WINESERVER)
    string(APPEND missing " wine64 and wineserver (packages wine, wine64)")
endif()
if(missing)
    add_skipped_test(windows.session_tests "the Windows session tests need${missing}")
    return()
endif()

include(${PROJECT_SOURCE_DIR}/cmake/windows_build.cmake)
add_windows_build(windows_program ${CMAKE_BINARY_DIR}/windows ${windows_client})
add_dependencies(session_tests windows_program)
add_dependencies(listener_tests windows_program)
add_dependencies(listener_queue_tests windows_program)

add_test(NAME windows.program_imports_only_system_dlls
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${WORDFEED_MINGW_OBJDUMP} -DPROGRAM=${windows_client}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows_imports_test.cmake)
add_test(NAME windows.listener_imports_only_system_dlls
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${WORDFEED_MINGW_OBJDUMP} -DPROGRAM=${windows_listener}
        -DSOCKETS_DLL=WS2_32.dll -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows_imports_test.cmake)

add_test(NAME windows.prepare_wine_prefix
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cmake/prepare_wine_prefix.sh
        ${WORDFEED_WINE_LOADER} ${WORDFEED_WINESERVER} ${wine_prefix})
set_tests_properties(windows.prepare_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 180 RESOURCE_GROUPS wine:1)
add_test(NAME windows.end_wine_leftovers
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cmake/end_wine_leftovers.sh ${wine_prefix})
set_tests_properties(windows.end_wine_leftovers PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60)

gtest_discover_tests(session_tests TEST_PREFIX "windows."
    PROPERTIES TIMEOUT 300 ENVIRONMENT WORDFEED_TEST_CLIENT=windows FIXTURES_REQUIRED wine_prefix ${wine_chain})

gtest_discover_tests(listener_tests TEST_PREFIX "windows."
    PROPERTIES TIMEOUT 300 ENVIRONMENT WORDFEED_TEST_LISTENER=windows FIXTURES_REQUIRED wine_prefix ${wine_chain})
gtest_discover_tests(listener_queue_tests TEST_PREFIX "windows."
    PROPERTIES TIMEOUT 300 ENVIRONMENT WORDFEED_TEST_LISTENER=windows FIXTURES_REQUIRED wine_prefix ${wine_chain})

# Both Windows programs in one session: words, replies of every shape, the
# listener closing and resetting, the client's orderly end. The other
# sessions try what only the client does, which the windows.client_session
# runs above cover. (The second variable goes in a property of its own: a
# list in PROPERTIES would be cut apart.)
gtest_discover_tests(session_tests TEST_PREFIX "windows.both_programs."
    TEST_FILTER "*each_word_goes_out*:*replies_of_any_size*:*the_listener_closing_ends_the_file*:*a_reset_connection*:*end_of_input_at_a_file_prompt*"
    PROPERTIES TIMEOUT 300 ENVIRONMENT WORDFEED_TEST_CLIENT=windows
        ENVIRONMENT_MODIFICATION WORDFEED_TEST_LISTENER=set:windows FIXTURES_REQUIRED wine_prefix ${wine_chain})
