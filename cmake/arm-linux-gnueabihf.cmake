# Cross-compiles for Debian's armhf with its g++-arm-linux-gnueabihf and multiarch
# libraries; the tests run under qemu-arm (package qemu-user).
set(CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(WORDFEED_DEBIAN_ARCHITECTURE armhf)
set(CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
