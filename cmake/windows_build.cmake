# The Windows program, cross-compiled with the windows preset into a folder of
# this build each time this build is built.
# add_windows_build(TARGET BINARY_DIR [BYPRODUCT...])
include(${CMAKE_CURRENT_LIST_DIR}/preset_build.cmake)

function(add_windows_build target binary_dir)
    add_preset_build(${target} windows ${binary_dir} ${ARGN})
endfunction()
