# Unity builds: each library and test program compiles its C++ sources a few at a time in one translation
# unit, so the heavy headers (JSON, GoogleTest, Beast) are parsed once per batch instead of once per file.
# scripts/dev.sh turns it on for its builds; a build configured without it compiles file by file, which
# also shows a source that uses a header it does not include itself.
#
# CMake's own UNITY_BUILD writes absolute paths into its batch files, so a compiler cache misses in every
# other clone; these batch files include their sources by paths relative to themselves instead.
option(LUMI_UNITY_BUILD "Compile each target's C++ sources in batches" OFF)
set(LUMI_UNITY_BATCH_SIZE 8 CACHE STRING "C++ sources per batch of a unity build")

if(LUMI_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A type of one source's anonymous namespace, used by a class of another source of the same batch, is
  # not a fault here: every batch is still one program's own code.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# lumi_unity_target(<target>): compile <target> in batches when unity builds are on.
function(lumi_unity_target target)
  if(LUMI_UNITY_BUILD)
    set_property(GLOBAL APPEND PROPERTY LUMI_UNITY_TARGETS ${target})
  endif()
endfunction()

# Called once, after every target is declared (sources added later with target_sources are included).
function(lumi_unity_build_all)
  get_property(targets GLOBAL PROPERTY LUMI_UNITY_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(batch_dir "${binary_dir}/${target}.unity")
    set(kept)
    set(batched)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
      get_source_file_property(generated "${path}" TARGET_DIRECTORY ${target} GENERATED)
      if(source MATCHES "\\$<" OR NOT path MATCHES "\\.cpp$" OR generated)
        list(APPEND kept "${source}")
      else()
        list(APPEND batched "${path}")
      endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
      continue()
    endif()
    set(batches)
    set(index 0)
    set(content)
    set(in_batch 0)
    foreach(path IN LISTS batched)
      file(RELATIVE_PATH relative "${batch_dir}" "${path}")
      string(APPEND content "#include \"${relative}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL LUMI_UNITY_BATCH_SIZE)
        file(GENERATE OUTPUT "${batch_dir}/batch_${index}.cpp" CONTENT "${content}")
        list(APPEND batches "${batch_dir}/batch_${index}.cpp")
        math(EXPR index "${index} + 1")
        set(content)
        set(in_batch 0)
      endif()
    endforeach()
    if(in_batch GREATER 0)
      file(GENERATE OUTPUT "${batch_dir}/batch_${index}.cpp" CONTENT "${content}")
      list(APPEND batches "${batch_dir}/batch_${index}.cpp")
    endif()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  endforeach()
endfunction()
