# Cross-builds for 64-bit Windows with Debian's mingw-w64 toolchain (the posix
# thread model, which std::thread and libtorrent need).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DQUORVEL_WINDOWS_PREFIX=<the dependency prefix> ...
#
# The prefix holds Qt, OpenSSL, Boost, libtorrent and libsodium built for Windows; the
# host's moc, uic and rcc run the code generation.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_quorvel_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_quorvel_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_quorvel_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_quorvel_host}-windres)
set(CMAKE_AR ${_quorvel_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_quorvel_host}-ranlib CACHE FILEPATH "")

# The toolchain file is read again for every try_compile: keep the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_WINDOWS_PREFIX)
if(NOT QUORVEL_WINDOWS_PREFIX AND DEFINED ENV{QUORVEL_WINDOWS_PREFIX})
  set(QUORVEL_WINDOWS_PREFIX "$ENV{QUORVEL_WINDOWS_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_quorvel_host})
if(QUORVEL_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUORVEL_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${QUORVEL_WINDOWS_PREFIX})
  # pkg-config looks in the prefix only, never at the host's libraries.
  set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_WINDOWS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and other programs built here run under Wine.
find_program(QUORVEL_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(QUORVEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_WINE})
endif()
