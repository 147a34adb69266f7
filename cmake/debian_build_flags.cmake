# The compiler and linker flags Debian builds its packages with, from
# dpkg-buildflags with every hardening feature on: _FORTIFY_SOURCE, the
# stack protector, RELRO with BIND_NOW; and position-independent programs.
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

function(append_debian_build_flags kind variable)
    # The build flags map the working folder away, so they are asked for from
    # the source folder.
    # A cross build asks for the flags of its target's architecture.
    set(host_architecture "")
    if(WORDFEED_DEBIAN_ARCHITECTURE)
        set(host_architecture DEB_HOST_ARCH=${WORDFEED_DEBIAN_ARCHITECTURE})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${host_architecture}
                            ${DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    set(${variable} "${${variable}} ${flags}" PARENT_SCOPE)
endfunction()

append_debian_build_flags(CPPFLAGS CMAKE_CXX_FLAGS)
append_debian_build_flags(CXXFLAGS CMAKE_CXX_FLAGS)
append_debian_build_flags(LDFLAGS CMAKE_EXE_LINKER_FLAGS)

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
