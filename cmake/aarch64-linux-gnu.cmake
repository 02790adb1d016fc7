# Cross build for 64-bit Arm Linux with Debian's cross compiler, against the arm64 development
# packages installed beside the native ones (multiarch, /usr/lib/aarch64-linux-gnu). Tests and
# test discovery run the aarch64 programs under user-mode emulation. scripts/setup --arch arm64
# installs all of it; scripts/build --arch arm64 uses this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config reads the arm64 packages' .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Libraries and headers come from the arm64 packages; programs (node, python3, gzip) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(KELVANE_QEMU_AARCH64 qemu-aarch64-static)
if(KELVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANE_QEMU_AARCH64})
endif()
