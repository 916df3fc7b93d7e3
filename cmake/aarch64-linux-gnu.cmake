# Cross-building for 64-bit Arm Linux on a Debian host, with Debian's cross
# compiler (g++-aarch64-linux-gnu) and the arm64 libraries installed beside
# the host's through multiarch (dpkg --add-architecture arm64, then
# libbsd-dev:arm64 and libgtest-dev:arm64; libstdc++6:arm64 to run what is
# built). The aarch64 preset uses it.
#
# Where qemu-user is installed, CMake runs what it builds for the target
# through it: the random-source probe, GoogleTest's listing of each test
# binary's tests after it links, and the tests under ctest. Without it the
# build still completes, and the tests are listed when ctest runs them.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's libraries are the arm64 packages' under the host's own root:
# pkg-config must read their .pc files and never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

find_program(MEMQ_AARCH64_EMULATOR NAMES qemu-aarch64 qemu-aarch64-static)
if(MEMQ_AARCH64_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MEMQ_AARCH64_EMULATOR})
endif()
