# One warning set for every target of ours; CI turns warnings into errors. -Wnull-dereference is left out:
# at -O2 it fires inside system headers (libstdc++ streams, nlohmann) after inlining, on paths that cannot occur.
option(LUMI_WERROR "Treat warnings as errors" OFF)

add_library(lumi_warnings INTERFACE)
target_compile_options(lumi_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# GCC 12 for Windows reports overlapping copies inside std::string that cannot happen (GCC bug 105329).
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(lumi_warnings INTERFACE -Wno-restrict)
endif()
if(LUMI_WERROR)
  target_compile_options(lumi_warnings INTERFACE -Werror)
endif()
