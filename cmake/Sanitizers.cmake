# LUMI_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer;
# any finding aborts the test that caused it.
option(LUMI_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# The vptr check is left out: an executable's instrumented copies of libstdc++ templates (shared_ptr) are
# also called by uninstrumented system libraries (WebKit's JavaScriptCore), whose objects it then misreads.
if(LUMI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()
