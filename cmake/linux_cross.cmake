# What the Linux cross toolchains share: Debian's cross compiler for
# CROSS_TRIPLE, the target's libraries and headers from Debian's multiarch
# packages (libncurses-dev:ARCH and the like, in /usr/lib/CROSS_TRIPLE, the
# headers shared in /usr/include), and qemu's user-mode emulator, through
# which every test runs. The including file sets CROSS_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR, WORDFEED_DEBIAN_ARCHITECTURE and CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_CXX_COMPILER NAMES ${CROSS_TRIPLE}-g++)
# The test framework's sources, when built here, have C in their languages.
find_program(CMAKE_C_COMPILER NAMES ${CROSS_TRIPLE}-gcc)
find_program(WORDFEED_QEMU NAMES ${CROSS_QEMU})
if(NOT CMAKE_CXX_COMPILER OR NOT CMAKE_C_COMPILER OR NOT WORDFEED_QEMU)
    message(FATAL_ERROR "the ${WORDFEED_DEBIAN_ARCHITECTURE} build needs ${CROSS_TRIPLE}-g++, -gcc and ${CROSS_QEMU}: "
                        "bash tools/install_cross.sh ${WORDFEED_DEBIAN_ARCHITECTURE} installs them")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_TRIPLE})

# The cross compiler's own C library and the multiarch libraries both count
# as the target's; the library architecture keeps the build machine's
# libraries (in /usr/lib/x86_64-linux-gnu) out of every search.
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers with the target's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# The tests run the target's programs under qemu. Where the target's C
# library is installed from multiarch, the programs find it and the other
# multiarch libraries as on the target itself. Else the cross compiler's
# root is the library root: never both, since a dynamic loader of one build
# of the C library with the libc.so of another breaks fork().
if(EXISTS /lib/${CROSS_TRIPLE}/libc.so.6)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WORDFEED_QEMU})
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${WORDFEED_QEMU} -L /usr/${CROSS_TRIPLE})
endif()
