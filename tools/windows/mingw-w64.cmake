# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread and
# std::mutex work). The libraries built by tools/windows/deps.sh are found through
# VARNOCK_WINDOWS_PREFIXES (a ;-list, from the command line or the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT VARNOCK_WINDOWS_PREFIXES AND DEFINED ENV{VARNOCK_WINDOWS_PREFIXES})
  set(VARNOCK_WINDOWS_PREFIXES "$ENV{VARNOCK_WINDOWS_PREFIXES}")
endif()
# try_compile projects see the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNOCK_WINDOWS_PREFIXES)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${_triple} ${VARNOCK_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the Windows libraries only, never for the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "")
foreach(_prefix ${VARNOCK_WINDOWS_PREFIXES})
  set(ENV{PKG_CONFIG_LIBDIR} "$ENV{PKG_CONFIG_LIBDIR}:${_prefix}/lib/pkgconfig")
endforeach()
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs built here run under Wine when a build step or test needs to run one.
find_program(VARNOCK_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(VARNOCK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VARNOCK_WINE})
endif()
