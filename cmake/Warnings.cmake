# One warning set for every target of ours; CI turns warnings into errors.
option(LUMI_WERROR "Treat warnings as errors" OFF)

add_library(lumi_warnings INTERFACE)
target_compile_options(lumi_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
if(LUMI_WERROR)
  target_compile_options(lumi_warnings INTERFACE -Werror)
endif()
