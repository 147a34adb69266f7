# A cross build's programs as its tests start them: through launchers that
# run each under the CMAKE_CROSSCOMPILING_EMULATOR, so that a test finds
# them by path and a shell or tmux starts them as it would the build
# machine's own. The programs built for this machine, from
# WORDFEED_NATIVE_BUILD_DIR or else built here, are the other end of the
# mixed sessions. Sets tested_wordfeed, tested_display_listener,
# native_wordfeed and native_display_listener.

# The C library's locale files are in the byte order of the machine they
# serve, so a big-endian target has a C.UTF-8 of its own made here, found
# through LOCPATH.
if(CMAKE_CXX_BYTE_ORDER STREQUAL "BIG_ENDIAN")
    find_program(WORDFEED_LOCALEDEF localedef REQUIRED)
    set(locale_dir ${CMAKE_CURRENT_BINARY_DIR}/big_endian_locales)
    if(NOT EXISTS ${locale_dir}/C.UTF-8/LC_CTYPE)
        file(MAKE_DIRECTORY ${locale_dir}/C.UTF-8)
        execute_process(COMMAND ${WORDFEED_LOCALEDEF} --big-endian -i C -f UTF-8 ${locale_dir}/C.UTF-8
            RESULT_VARIABLE status ERROR_VARIABLE errors)
        if(NOT EXISTS ${locale_dir}/C.UTF-8/LC_CTYPE)
            message(FATAL_ERROR "localedef made no big-endian C.UTF-8 (${status}; package locales): ${errors}")
        endif()
    endif()
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LOCPATH=${locale_dir})
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator_command)
set(launcher_dir ${CMAKE_CURRENT_BINARY_DIR}/emulated)
foreach(program IN ITEMS wordfeed display_listener)
    file(GENERATE OUTPUT ${launcher_dir}/${program}
        CONTENT "#!/bin/sh\nexec ${emulator_command} '$<TARGET_FILE:${program}>' \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(tested_${program} ${launcher_dir}/${program})
endforeach()
# Any program of the target: the emulator's command and the program's path.
file(GENERATE OUTPUT ${launcher_dir}/run
    CONTENT "#!/bin/sh\nexec ${emulator_command} \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(emulator_launcher ${launcher_dir}/run)

set(WORDFEED_NATIVE_BUILD_DIR "" CACHE PATH
    "A build for this machine whose wordfeed and display_listener meet the cross-built ones in the mixed sessions; empty: built in native/ here")
if(WORDFEED_NATIVE_BUILD_DIR)
    set(native_dir ${WORDFEED_NATIVE_BUILD_DIR})
    add_custom_target(native_programs)
else()
    include(ExternalProject)
    set(native_dir ${CMAKE_BINARY_DIR}/native)
    # A fresh configure with no toolchain: the build machine's compiler.
    ExternalProject_Add(native_programs
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${native_dir}
        CONFIGURE_COMMAND ${CMAKE_COMMAND} -G ${CMAKE_GENERATOR} -S <SOURCE_DIR> -B <BINARY_DIR>
            -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
        BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target wordfeed display_listener
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${native_dir}/wordfeed ${native_dir}/display_listener
        INSTALL_COMMAND "")
endif()
set(native_wordfeed ${native_dir}/wordfeed)
set(native_display_listener ${native_dir}/display_listener)
