# Cross-builds for Windows x64 with MinGW-w64 against the static libraries that
# scripts/win/build-deps.sh makes:
#
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=scripts/win/mingw-w64-x86_64.cmake \
#         -DLUMI_WIN_DEPS_PREFIX="$(scripts/win/build-deps.sh | tail -1)"
#
# Every program comes out as one .exe that needs only Windows' own DLLs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix variants: the win32 thread model has no std::thread.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects read this file again and only see what is listed here.
# (list(FIND), not IN_LIST: this runs before the project's cmake_minimum_required sets policies.)
list(FIND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMI_WIN_DEPS_PREFIX _lumi_found)
if(_lumi_found EQUAL -1)
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMI_WIN_DEPS_PREFIX)
endif()
unset(_lumi_found)

if(NOT LUMI_WIN_DEPS_PREFIX)
  message(FATAL_ERROR
    "LUMI_WIN_DEPS_PREFIX is not set. Build the Windows libraries first and pass their prefix:\n"
    "  -DLUMI_WIN_DEPS_PREFIX=\"$(scripts/win/build-deps.sh | tail -1)\"")
endif()
if(NOT IS_ABSOLUTE "${LUMI_WIN_DEPS_PREFIX}" OR NOT IS_DIRECTORY "${LUMI_WIN_DEPS_PREFIX}/lib")
  message(FATAL_ERROR "LUMI_WIN_DEPS_PREFIX='${LUMI_WIN_DEPS_PREFIX}' is not a prefix made by "
    "scripts/win/build-deps.sh (an absolute path with a lib/ folder)")
endif()
set(LUMI_WIN_DEPS_PREFIX "${LUMI_WIN_DEPS_PREFIX}" CACHE PATH "Prefix made by scripts/win/build-deps.sh")

# The prefix comes first so that its static libraries win over anything in the MinGW sysroot.
set(CMAKE_FIND_ROOT_PATH "${LUMI_WIN_DEPS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (ctest, try_run, gtest_discover_tests) run under Wine.
find_program(LUMI_WINE_EXECUTABLE wine)
if(LUMI_WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${LUMI_WINE_EXECUTABLE}")
endif()

# Only the prefix's .pc files: a host one would put Linux headers and libraries on the link line.
set(ENV{PKG_CONFIG_LIBDIR} "${LUMI_WIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Everything is static: find_library takes archives only, never a DLL's import library.
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-libs.cmake")
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${LUMI_WIN_DEPS_PREFIX}")
set(ZLIB_USE_STATIC_LIBS ON)

# libstdc++, libgcc and winpthread go inside each binary instead of beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Windows 10 APIs, wide-character Win32 calls, and windows.h without min/max macros or rarely used parts.
set(_lumi_win_defines "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
set(CMAKE_C_FLAGS_INIT "${_lumi_win_defines}")
# GCC 12's atomic wait loses wake-ups on Windows; std::stop_callback waits on a semaphore built on it, so a
# stop request racing with the end of a stoppable wait could hang both threads for good. Windows'
# own semaphores (through winpthreads) do not.
set(CMAKE_CXX_FLAGS_INIT "${_lumi_win_defines} -D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
set(CMAKE_RC_FLAGS_INIT "${_lumi_win_defines}")
unset(_lumi_win_defines)
