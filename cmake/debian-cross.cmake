# Shared part of the toolchain files: Debian 12's cross compilers for VPPCMD_CROSS_TRIPLET, the
# target's multiarch libraries and headers straight from /usr (no sysroot), and, for the tests
# only, qemu-user to run what the build made (the tests, and gtest's discovery of them).
# scripts/install-deps package ARCH installs what the package needs; scripts/install-deps cross
# adds qemu and the tests' libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VPPCMD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VPPCMD_CROSS_TRIPLET}-g++)
# Where find_package and find_library look under /usr: lib/<triplet>, never the build
# machine's own lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${VPPCMD_CROSS_TRIPLET})
# pkgconf:<arch> provides <triplet>-pkg-config, which reads the target's .pc files only.
set(PKG_CONFIG_EXECUTABLE ${VPPCMD_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config of the target")
# Without a binfmt_misc registration (a container rarely has one), a foreign binary runs only
# when qemu is named. It finds the target's loader and libraries in /usr, where multiarch put them.
# The package (built without tests) needs none; CMakeLists.txt stops a build with tests without it.
find_program(VPPCMD_CROSS_QEMU_PATH ${VPPCMD_CROSS_QEMU})
if(VPPCMD_CROSS_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VPPCMD_CROSS_QEMU_PATH})
endif()
# The package's architecture is the target's, not that of the machine that runs cpack.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VPPCMD_DEB_ARCH})
