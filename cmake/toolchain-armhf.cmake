# 32-bit ARM gateways (Debian armhf, ARMv7 with hardware floating point):
# cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VPPCMD_CROSS_TRIPLET arm-linux-gnueabihf)
set(VPPCMD_CROSS_QEMU qemu-arm-static)
set(VPPCMD_DEB_ARCH armhf)
# A 64-bit time_t, so that the daemon's own clock readings (result time stamps, periodic
# timers) stay right past 2038-01-19. glibc offers both sizes; of the other libraries the daemon
# calls no function that takes a time_t, an off_t or a struct holding one (its imports from
# libcurl, libmosquitto, libssl, libsystemd, libspdlog, libtinyxml2 and libfmt, checked one by
# one). glibc wants the 64-bit off_t with it.
# What still breaks in Debian 12's 32-bit libraries: README, "On the gateway".
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
