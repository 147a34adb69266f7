# A build of this project with another configure preset, another toolchain's,
# into a folder of this build, built each time this build is built.
# add_preset_build(TARGET PRESET BINARY_DIR [BYPRODUCT...])
include(ExternalProject)

function(add_preset_build target preset binary_dir)
    ExternalProject_Add(${target}
        SOURCE_DIR ${PROJECT_SOURCE_DIR}
        BINARY_DIR ${binary_dir}
        CONFIGURE_COMMAND ${CMAKE_COMMAND} --preset ${preset} -G ${CMAKE_GENERATOR} -S <SOURCE_DIR> -B <BINARY_DIR>
        BUILD_ALWAYS ON
        BUILD_BYPRODUCTS ${ARGN}
        INSTALL_COMMAND "")
endfunction()
