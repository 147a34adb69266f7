# Cross-compiles for Debian's s390x with its g++-s390x-linux-gnu and multiarch
# libraries; the tests run under qemu-s390x (package qemu-user).
set(CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(WORDFEED_DEBIAN_ARCHITECTURE s390x)
set(CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
