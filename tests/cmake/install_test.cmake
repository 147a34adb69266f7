# Installs the build into a fresh prefix, then checks that both programs and
# their manual pages are where a user's PATH and man look, and that the
# installed programs run.
# The programs of a cross build run through LAUNCHER, the emulator's.
# cmake -DBUILD_DIR=... -DPREFIX=... -DWORDFEED=name -DDISPLAY_LISTENER=name [-DLAUNCHER=...] -P install_test.cmake

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

set(missing "")
foreach(installed bin/${WORDFEED} bin/${DISPLAY_LISTENER}
                  share/man/man1/wordfeed.1.gz share/man/man1/display_listener.1.gz)
    if(NOT EXISTS "${PREFIX}/${installed}")
        list(APPEND missing "${installed}")
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "not installed under ${PREFIX}: ${missing}\ncmake --install said:\n${output}")
endif()

# With no input at all, wordfeed asks for the host and ends.
execute_process(COMMAND ${LAUNCHER} "${PREFIX}/bin/${WORDFEED}" INPUT_FILE /dev/null
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 20)
if(NOT status EQUAL 0 OR NOT output MATCHES "^Enter the name or IP address of the host running the display listener\r?\n$")
    message(FATAL_ERROR "installed wordfeed: status ${status}, output [${output}], errors [${errors}]")
endif()

execute_process(COMMAND ${LAUNCHER} "${PREFIX}/bin/${DISPLAY_LISTENER}" --help
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 20)
if(NOT status EQUAL 0 OR NOT output MATCHES "^usage: display_listener ")
    message(FATAL_ERROR "installed display_listener --help: status ${status}, output [${output}], errors [${errors}]")
endif()
