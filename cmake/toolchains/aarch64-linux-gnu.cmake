# Cross-building for Linux on 64-bit Arm with Debian's cross toolchain
# (g++-aarch64-linux-gnu), whose compiler finds the target's C library in
# /usr/aarch64-linux-gnu by itself.
#
# What that C library lacks and the signature check needs (libcrypto and
# OpenSSL's headers) comes from Debian's arm64 packages, unpacked into a private root in the build tree
# (ORVPLUGIN_TARGET_PACKAGES, by default <build>/target-packages; see
# cmake/OrvPluginTargetPackages.cmake), which this file adds to the search.
#
# For a device image instead, pass -DORVPLUGIN_SYSROOT=<the image's root>:
# the compiler then builds against that root (--sysroot), finds OpenSSL's
# headers there, and the tests run with its libraries.
#
# Programs built for the target run on the build machine under qemu-user
# (CMAKE_CROSSCOMPILING_EMULATOR), which CTest and gtest_discover_tests use
# for every test executable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ORVPLUGIN_TARGET_TRIPLE aarch64-linux-gnu)
set(ORVPLUGIN_TARGET_DEBIAN_ARCH arm64)
set(CMAKE_C_COMPILER ${ORVPLUGIN_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVPLUGIN_TARGET_TRIPLE}-g++)

# try_compile projects read this file again; they need the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVPLUGIN_SYSROOT)
if(ORVPLUGIN_SYSROOT)
    set(CMAKE_SYSROOT "${ORVPLUGIN_SYSROOT}")
    set(orvplugin_target_root "${ORVPLUGIN_SYSROOT}")
else()
    set(orvplugin_target_root /usr/${ORVPLUGIN_TARGET_TRIPLE})
    if(NOT ORVPLUGIN_TARGET_PACKAGES)
        set(ORVPLUGIN_TARGET_PACKAGES "${CMAKE_BINARY_DIR}/target-packages")
    endif()
endif()

# Libraries, headers and packages come from the target's root (and from
# whatever the caller adds to CMAKE_FIND_ROOT_PATH, such as a staging
# prefix); programs that run during the build come from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH "${orvplugin_target_root}")
if(ORVPLUGIN_TARGET_PACKAGES)
    list(APPEND CMAKE_FIND_ROOT_PATH "${ORVPLUGIN_TARGET_PACKAGES}/root")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: the emulated program's dynamic linker and libraries come from the
# target's root; paths not found there fall back to the build machine's.
# -E: the private root's libraries are found as a device finds its system's,
# by every program (libcrypto is reached through dlopen by its name alone,
# which no run path of ours serves).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L "${orvplugin_target_root}")
if(ORVPLUGIN_TARGET_PACKAGES)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR
        -E "LD_LIBRARY_PATH=${ORVPLUGIN_TARGET_PACKAGES}/root/usr/lib/${ORVPLUGIN_TARGET_TRIPLE}")
endif()
