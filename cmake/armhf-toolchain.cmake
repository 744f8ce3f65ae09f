# Cross build for the box: Debian 12 armhf (ARMv7-A, Thumb-2, hard float; the A20 is a
# Cortex-A7), with Debian's cross compiler (crossbuild-essential-armhf). The target's
# libraries are Debian multi-arch packages (pkg:armhf) installed into / beside the host's,
# so / is the sysroot: headers in /usr/include, libraries and package configs in
# /usr/lib/arm-linux-gnueabihf. scripts/build-armhf.sh installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Programs (python3, the sandbox runner) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Test binaries run through QEMU's user mode. "-L /" makes it take the armhf loader and libc
# of the multi-arch packages; the cross toolchain's own copy under /usr/arm-linux-gnueabihf
# can be another point release, and mixing the two crashes at the first thread.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static -L / CACHE STRING "")
