# kel_add_tests(NAME <target> SOURCES <files...> LIBS <libs...>)
# One GoogleTest executable; every test case becomes a CTest test.
# Tests run in a private world: the registry, pipe folder and error log are set per test by the fixtures
# (see platform/testing/PrivateWorld.h); CTest only adds a time-out so a hang fails instead of stalling CI.
function(kel_add_tests)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # Test code is most of what the build compiles, and its speed hardly matters: optimise it less (and not at
  # all under sanitizers, whose instrumentation makes optimising expensive). The code under test keeps its
  # build's flags.
  if(KEL_SANITIZE)
    target_compile_options(${T_NAME} PRIVATE -O0)
  else()
    target_compile_options(${T_NAME} PRIVATE -O1)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kel_testing GTest::gmock GTest::gtest_main Threads::Threads)
  # Parameterised cases are named by index: their values may be long or unprintable.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake)

# Adds every subfolder of the current folder that has a CMakeLists.txt: one component each.
function(kel_add_component_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# A component library exports only its entry points (DllGetClassObject and the like, marked default
# visibility in the code); what it links statically stays its own, so two components in one process never
# share a static library's state by accident.
function(kel_component_library target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endfunction()
