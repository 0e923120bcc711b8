# LUMI_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer;
# any finding aborts the test that caused it.
option(LUMI_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(LUMI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
