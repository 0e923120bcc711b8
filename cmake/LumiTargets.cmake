include(LumiUnity)

# lumi_library(<name> SOURCES ... DEPS ...): a library whose public face is its include/ folder.
function(lumi_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE lumi_warnings ${ARG_PRIVATE_DEPS})
  lumi_unity_target(${name})
endfunction()

# lumi_unoptimised_test_code(<target>): a test program's own code is compiled without optimisation in
# every build type. It is most of what a build compiles (GoogleTest's macros expand to much code) and its
# speed does not matter; the libraries under test keep the build's level.
function(lumi_unoptimised_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# lumi_test(<name> SOURCES ... DEPS ... [WINDOWS_RESOURCE_LOCK <name>]): one GoogleTest program registered
# with CTest. Its tests take turns with every other test naming the same lock on Windows.
function(lumi_test name)
  if(NOT LUMI_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "WINDOWS_RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  set(properties TIMEOUT 240)
  if(WIN32 AND ARG_WINDOWS_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_WINDOWS_RESOURCE_LOCK})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} lumi_test_support GTest::gtest_main GTest::gmock lumi_warnings)
  lumi_unoptimised_test_code(${name})
  lumi_unity_target(${name})
  # A cross build lists its tests when they run (under the emulator), so building needs no emulator.
  if(CMAKE_CROSSCOMPILING)
    if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
      set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/win/wine-test.sh
                                                                   ${CMAKE_CROSSCOMPILING_EMULATOR})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# lumi_runtime_path(<out> <path>): a path of this machine as the test programs see it. Under Wine the
# host's root is the drive Z:.
function(lumi_runtime_path out path)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set(${out} "Z:${path}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()
