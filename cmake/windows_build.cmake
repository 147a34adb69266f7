# The Windows program, cross-compiled with the windows preset into a folder of
# this build each time this build is built.
# add_windows_build(TARGET BINARY_DIR [BYPRODUCT...])
include(ExternalProject)

function(add_windows_build target binary_dir)
    ExternalProject_Add(${target}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${binary_dir}
        CONFIGURE_COMMAND ${CMAKE_COMMAND} --preset windows -G ${CMAKE_GENERATOR} -S <SOURCE_DIR> -B <BINARY_DIR>
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${ARGN}
        INSTALL_COMMAND "")
endfunction()
