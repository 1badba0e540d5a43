# Cross-builds for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64), in its POSIX-threads variant: the win32 variant has
# no std::mutex or std::thread.
#   cmake -B build/windows --toolchain cmake/toolchains/x86_64-w64-mingw32.cmake
# Where Wine is installed, the Windows programs of the tests run under it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TICKMINT_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TICKMINT_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TICKMINT_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${TICKMINT_MINGW_TARGET}-windres)

# Libraries and headers come from the target's tree only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TICKMINT_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs the 64-bit Wine loader off the PATH.
find_program(TICKMINT_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(TICKMINT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TICKMINT_WINE})
endif()

# Debug information as DWARF 4, the newest that Wine's dbghelp reads, so
# that fatal-error backtraces name the functions there. (CMake adds its own
# flags of each configuration after these.)
set(CMAKE_C_FLAGS_DEBUG_INIT -gdwarf-4)
set(CMAKE_CXX_FLAGS_DEBUG_INIT -gdwarf-4)
set(CMAKE_C_FLAGS_RELWITHDEBINFO_INIT -gdwarf-4)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT -gdwarf-4)
