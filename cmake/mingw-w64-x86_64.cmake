# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix thread
# model, so std::thread and std::mutex work) and runs the results under Wine.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DREGISTER_WIN_DEPS_PREFIX=<prefix printed by scripts/windows/deps> ...
#
# Libraries, headers and package files are looked up only in the mingw-w64
# sysroot and in that prefix; programs (protoc, pkg-config) come from the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(REGISTER_WIN_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${REGISTER_WIN_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${REGISTER_WIN_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${REGISTER_WIN_TRIPLE}-windres)

# try_compile projects read this file again without the cache of the main
# project; the prefix has to be handed to them explicitly.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES REGISTER_WIN_DEPS_PREFIX)
set(REGISTER_WIN_DEPS_PREFIX "${REGISTER_WIN_DEPS_PREFIX}" CACHE PATH
    "Install prefix of the libraries cross-built for Windows")

set(CMAKE_FIND_ROOT_PATH /usr/${REGISTER_WIN_TRIPLE})
# pkg-config must see only the target's .pc files, never the host's: with
# the host's it would hand Linux libraries to the Windows link.
set(REGISTER_WIN_PKG_CONFIG_LIBDIR /usr/${REGISTER_WIN_TRIPLE}/lib/pkgconfig)
if(REGISTER_WIN_DEPS_PREFIX)
  if(NOT IS_DIRECTORY "${REGISTER_WIN_DEPS_PREFIX}/lib")
    message(FATAL_ERROR "REGISTER_WIN_DEPS_PREFIX=${REGISTER_WIN_DEPS_PREFIX} holds no libraries;"
                        " run scripts/windows/deps, which prints the prefix")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH ${REGISTER_WIN_DEPS_PREFIX})
  set(REGISTER_WIN_PKG_CONFIG_LIBDIR
      "${REGISTER_WIN_DEPS_PREFIX}/lib/pkgconfig:${REGISTER_WIN_DEPS_PREFIX}/share/pkgconfig:${REGISTER_WIN_PKG_CONFIG_LIBDIR}")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${REGISTER_WIN_PKG_CONFIG_LIBDIR}")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler's runtime and winpthread into every executable, so that
# a built program needs only DLLs that Windows itself ships.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# CTest (and GoogleTest's test discovery) start the built programs through
# Wine's loader. Debian installs it outside PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
