# The web view in a real browser: tests/browser/web_view_test.py drives
# headless Chromium with Selenium against the built listener, fed by the
# built wordfeed, in a network namespace of its own; each case is a test.
# It skips, saying why, where Chromium, its driver, Selenium or a namespace
# is missing. The same cases run again against display_listener.exe under
# Wine, and the proxy cases through nginx with TLS.
set(browser_cases
    focus_letter_on_the_marks
    bold_word_is_the_word_on_show
    back_button_stops_at_the_first_word
    before_any_client_the_page_says_how_to_start_one
    refused_page_says_what_to_do
    space_pauses_and_resumes
    plus_speeds_up
    two_browsers_see_the_same_words
    markup_is_text
    reconnects_after_restart
    phone_keeps_the_word_inside
    context_reads_right_to_left
    page_controls
    words_at_a_time_control)
set(browser_test ${CMAKE_CURRENT_SOURCE_DIR}/browser/web_view_test.py)
set(system_python /usr/bin/python3)
# Chromium's processes take two cores at their busiest.
set(browser_slot RESOURCE_GROUPS browser:1 ${two_processors})
set(browser_environment
    DISPLAY_LISTENER_PATH=$<TARGET_FILE:display_listener> WORDFEED_PATH=$<TARGET_FILE:wordfeed>)

if(CMAKE_CROSSCOMPILING)
    add_skipped_test(browser.tests
        "a browser cannot run under the emulator; the web view's protocol tests run here, its browser tests in the native build")
    return()
endif()

if(NOT EXISTS ${system_python})
    add_test(NAME browser.tests COMMAND ${CMAKE_COMMAND} -E echo "skipped: the browser tests need ${system_python}")
    set_tests_properties(browser.tests PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
    return()
endif()

foreach(case IN LISTS browser_cases ITEMS through_tls_proxy)
    add_test(NAME browser.${case} COMMAND ${system_python} ${browser_test} ${case})
    set_tests_properties(browser.${case} PROPERTIES
        ENVIRONMENT "${browser_environment}" TIMEOUT 300 SKIP_RETURN_CODE 77 ${browser_slot})
endforeach()
# nginx in front of three followers of a NATS cluster; it takes the cluster
# tests' lock, as heavy as they are.
add_test(NAME browser.through_nginx_to_three_followers
    COMMAND ${system_python} ${browser_test} through_nginx_to_three_followers)
set_tests_properties(browser.through_nginx_to_three_followers PROPERTIES
    ENVIRONMENT "${browser_environment}" TIMEOUT 300 SKIP_RETURN_CODE 77 ${browser_slot} RESOURCE_LOCK nats)

# The README's pictures come from the same tooling: this writes them into the
# build; tools/web_screenshots.sh writes them into docs/.
add_test(NAME browser.screenshots
    COMMAND ${system_python} ${browser_test} screenshots ${CMAKE_CURRENT_BINARY_DIR}/web-view-screenshots)
set_tests_properties(browser.screenshots PROPERTIES
    ENVIRONMENT "${browser_environment}" TIMEOUT 300 SKIP_RETURN_CODE 77 ${browser_slot})

if(NOT WORDFEED_MINGW_CXX OR NOT WORDFEED_WINE_LOADER OR NOT WORDFEED_WINESERVER)
    add_test(NAME windows.browser.tests
        COMMAND ${CMAKE_COMMAND} -E echo "skipped: the Windows browser tests need mingw-w64 and Wine")
    set_tests_properties(windows.browser.tests PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
    return()
endif()
foreach(case IN LISTS browser_cases)
    add_test(NAME windows.browser.${case} COMMAND ${system_python} ${browser_test} ${case})
    set_tests_properties(windows.browser.${case} PROPERTIES
        ENVIRONMENT "DISPLAY_LISTENER_PATH=${windows_listener};WORDFEED_PATH=$<TARGET_FILE:wordfeed>;WEB_VIEW_LISTENER=windows;WINE_LOADER_PATH=${WORDFEED_WINE_LOADER};WINESERVER_PATH=${WORDFEED_WINESERVER};WINE_PREFIX_TEMPLATE=${wine_prefix}"
        TIMEOUT 300 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED wine_prefix RESOURCE_GROUPS "browser:1,wine:1" ${two_processors})
endforeach()
