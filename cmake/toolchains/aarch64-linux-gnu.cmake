# Cross-builds for 64-bit ARM Linux with Debian's cross compiler (package
# g++-aarch64-linux-gnu). The target's libraries (GoogleTest, libcurl, and
# the C and C++ runtimes its programs run on) are Debian's arm64 packages,
# installed beside the host's through multiarch (apt-get install
# libgtest-dev:arm64 ...), in the folders where the cross compiler and CMake
# look for them: /usr/lib/aarch64-linux-gnu and /usr/include.
#   cmake -B build/aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
# Where qemu-user is installed, the programs of the tests run under it; the
# tests need it to build as well, since their lists of test cases are read by
# running each test program (or configure with -DTICKMINT_BUILD_TESTS=OFF).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TICKMINT_CROSS_TARGET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TICKMINT_CROSS_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${TICKMINT_CROSS_TARGET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TICKMINT_CROSS_TARGET})

# Programs come from the host. Libraries, headers and packages are looked up
# in the usual prefixes, where the multiarch folders keep the target's own
# apart from the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config (FindCURL asks it first) reads the target's files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TICKMINT_CROSS_TARGET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The programs run on the arm64 C library of multiarch, whose dynamic linker
# is at the path they name (/lib/ld-linux-aarch64.so.1), so qemu needs no
# prefix (-L): the runtime the programs load is one consistent set, as on an
# arm64 Debian machine.
find_program(TICKMINT_QEMU qemu-aarch64)
if(TICKMINT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TICKMINT_QEMU})
endif()
