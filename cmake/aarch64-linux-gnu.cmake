# Cross-compiles for Debian's arm64 with its g++-aarch64-linux-gnu and multiarch
# libraries; the tests run under qemu-aarch64 (package qemu-user).
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WORDFEED_DEBIAN_ARCHITECTURE arm64)
set(CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
