# 64-bit ARM gateways (Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VPPCMD_CROSS_TRIPLET aarch64-linux-gnu)
set(VPPCMD_CROSS_QEMU qemu-aarch64-static)
set(VPPCMD_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
