# Read by CMake after its Windows-GNU platform files (through CMAKE_USER_MAKE_RULES_OVERRIDE, set by
# mingw-w64-x86_64.cmake), which would otherwise prefer DLL import libraries: find_library, and so the
# libraries that pkg_check_modules and find_package resolve, then only take static archives. The MinGW
# sysroot has import libraries next to some archives (libz.dll.a, libpthread.dll.a), and linking one would
# make the program need a DLL that Windows does not have.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
