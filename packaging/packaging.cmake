# What is installed, and the package made of it: on Linux a Debian package
# (cpack -G DEB), on Windows a zip of one folder (cpack -G ZIP). The programs
# are those this build makes; display_listener comes wherever it is built.

include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(WORDFEED_MAINTAINER "the wordfeed authors <wordfeed@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(packaged_programs wordfeed)
if(TARGET display_listener)
    list(APPEND packaged_programs display_listener)
endif()

# Debian keeps manual pages and changelogs compressed, without the name or
# time stamp of the file in them.
function(add_gzipped_file target source)
    get_filename_component(name ${source} NAME)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${name})
    add_custom_command(OUTPUT ${copy}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
        COMMAND ${WORDFEED_GZIP} -9nf ${copy}
        DEPENDS ${source}
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${copy}.gz)
    set(${target}_output ${copy}.gz PARENT_SCOPE)
endfunction()

function(check_changelog_version changelog)
    file(STRINGS ${changelog} top_entry LIMIT_COUNT 1)
    if(NOT top_entry MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
        message(FATAL_ERROR "${changelog} begins with [${top_entry}], not the entry of version ${PROJECT_VERSION}")
    endif()
endfunction()

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "the wordfeed authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send text files word by word to a display listener over TCP")
set(CPACK_PACKAGE_DESCRIPTION [=[
wordfeed is an interactive console client. It asks for the host that runs a
display listener, connects to TCP port 32767 there, then asks for one text
file after another and sends the words of each, one at a time, waiting for
the listener's answer before it sends the next.

display_listener, the companion program, is such a listener: it shows every
word it receives, on a line of its own or full screen one word at a time at
a reading pace that the sender follows, and answers it, on 127.0.0.1 or an
address of your choice, with options to pace, split or cut its answers for
trying clients.]=])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
    # One folder a user unpacks anywhere: the programs, a guide and the
    # licence, as text files with CR LF line ends.
    install(TARGETS ${packaged_programs} RUNTIME DESTINATION .)
    if(TARGET display_listener)
        set(listener_file_line "  display_listener.exe   the display listener, to try wordfeed against\n")
        file(READ ${CMAKE_CURRENT_LIST_DIR}/windows/listener_guide.txt listener_guide)
    else()
        set(listener_file_line "")
        set(listener_guide "wordfeed needs a display listener to talk to, for instance display_listener\nof the wordfeed package for Debian and Ubuntu, on a machine this one reaches.\n")
    endif()
    # The lines put in end as the guide's own do.
    string(REPLACE "\n" "\r\n" listener_file_line "${listener_file_line}")
    string(REPLACE "\n" "\r\n" listener_guide "${listener_guide}")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/README.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
    configure_file(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
else()
    find_program(WORDFEED_GZIP gzip REQUIRED)
    install(TARGETS ${packaged_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    foreach(program IN LISTS packaged_programs)
        add_gzipped_file(${program}_man_page ${PROJECT_SOURCE_DIR}/man/${program}.1)
        install(FILES ${${program}_man_page_output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endforeach()
    # The listener as a service, installed disabled: systemd finds the unit
    # in Debian's place for a package's units.
    if(TARGET display_listener)
        install(FILES ${CMAKE_CURRENT_LIST_DIR}/display_listener.service DESTINATION lib/systemd/system)
    endif()
    check_changelog_version(${CMAKE_CURRENT_LIST_DIR}/changelog)
    add_gzipped_file(changelog_gz ${CMAKE_CURRENT_LIST_DIR}/changelog)
    install(FILES ${changelog_gz_output} ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${WORDFEED_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # A cross build's toolchain names the target's Debian architecture;
    # dpkg-shlibdeps is run with the same in DEB_HOST_ARCH (the package presets).
    if(WORDFEED_DEBIAN_ARCHITECTURE)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${WORDFEED_DEBIAN_ARCHITECTURE})
    endif()
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
