# The build helpers: one per kind of target. Every target the kit links against has a kel:: alias; link the
# alias, so a misspelt name fails at configure time instead of at link time.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake)

# kel_static_library(<target> ALIAS <kel::name> SOURCES <files...>)
# A static library compiled with hidden visibility: linked into a component library it stays that library's
# own, so two components in one process never share its state by accident. Link it with target_link_libraries.
function(kel_static_library target)
  cmake_parse_arguments(L "" "ALIAS" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  add_library(${L_ALIAS} ALIAS ${target})
endfunction()

# kel_component_library(<target> SOURCES <files...> [SCRIPT <file.rgs>]
#                       [CLSID <clsid> HEADERS <headers...> (CLASS <class> | CLASS_OBJECT <create function>)])
# A component library (lib<target>.so) that exports only its four entry points (DllGetClassObject,
# DllCanUnloadNow, DllRegisterServer, DllUnregisterServer); what it links statically stays its own. SCRIPT
# embeds its registration script as k<target>Script. With CLSID the helper writes the library's module: one
# class, made by a ClassFactory<CLASS> or by the CLASS_OBJECT function, registered by the script. Without
# it, one of SOURCES defines the module and its exports.
function(kel_component_library target)
  cmake_parse_arguments(C "" "SCRIPT;CLSID;CLASS;CLASS_OBJECT" "SOURCES;HEADERS" ${ARGN})
  add_library(${target} SHARED ${C_SOURCES})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  # Clang leaves the sanitizers' and the fuzzer's runtime to the executable, so there a library instrumented
  # for them has undefined symbols by design.
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (KEL_SANITIZE OR KEL_FUZZ)))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_link_libraries(${target} PRIVATE kel::platform)
  if(C_SCRIPT)
    kel_embed_text(${target} k${target}Script ${C_SCRIPT})
  endif()
  if(C_CLSID)
    if(C_CLASS)
      set(KEL_MODULE_CREATE "&kel::com::CreateClassObject<kel::com::ClassFactory<${C_CLASS}>>")
    else()
      set(KEL_MODULE_CREATE "&${C_CLASS_OBJECT}")
    endif()
    list(TRANSFORM C_HEADERS REPLACE "(.+)" "#include \"\\1\"")
    list(JOIN C_HEADERS "\n" KEL_MODULE_INCLUDES)
    set(KEL_MODULE_CLSID ${C_CLSID})
    set(KEL_MODULE_SCRIPT k${target}Script)
    set(_module ${CMAKE_CURRENT_BINARY_DIR}/kel_module/${target}/Module.cpp)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ComponentModule.cpp.in ${_module} @ONLY)
    target_sources(${target} PRIVATE ${_module})
  endif()
endfunction()

# A test's time limit: past it CTest ends the test and fails it, so a hang fails instead of stalling CI. A test
# that needs longer sets its own beside its add_test.
set(KEL_TEST_TIMEOUT 120)

# kel_add_tests(NAME <target> SOURCES <files...> LIBS <libs...> [KIT_COMPONENTS] [DEPENDS <targets...>])
# One GoogleTest executable; every test case becomes a CTest test. KIT_COMPONENTS: the test registers the
# kit's runtime components (KEL_RUNTIME_COMPONENTS, kel::testing::RegisterKitComponents), so they are built
# first; DEPENDS names further libraries and programs the test loads or starts from the bin folder.
# Tests run in a private world: the registry, pipe folder and error log are set per test by the fixtures
# (see platform/testing/PrivateWorld.h); CTest only adds the time limit, KEL_TEST_TIMEOUT.
function(kel_add_tests)
  cmake_parse_arguments(T "KIT_COMPONENTS" "NAME" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  # Without KEL_TESTS the program is still defined (folders set its properties) but not built.
  if(KEL_TESTS)
    add_executable(${T_NAME} ${T_SOURCES})
  else()
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  # Test code is most of what the build compiles, and its speed hardly matters: optimise it less (and not at
  # all under sanitizers, whose instrumentation makes optimising expensive). The code under test keeps its
  # build's flags.
  if(KEL_SANITIZE)
    target_compile_options(${T_NAME} PRIVATE -O0)
  else()
    target_compile_options(${T_NAME} PRIVATE -O1)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kel::testing GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_KIT_COMPONENTS)
    add_dependencies(${T_NAME} ${KEL_RUNTIME_COMPONENTS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  if(NOT KEL_TESTS)
    return()
  endif()
  # Parameterised cases are named by index: their values may be long or unprintable.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${KEL_TEST_TIMEOUT})
endfunction()

# kel_add_component_folders()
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

# kel_add_fuzzer(NAME <name> SOURCES <files...> LIBS <libs...> SEEDS <folder> [DEPENDS <targets...>])
# A fuzz harness (LLVMFuzzerTestOneInput over one parser, checking a property) built as fuzz_<name>. SEEDS is
# its folder: seeds/ holds real inputs the kit's writers made, regressions/ every finding, each a file. With
# KEL_FUZZ (clang) it is a libFuzzer program, and `make fuzz` runs it (scripts/run-fuzz reads its line in
# fuzzers/ of the build folder). Otherwise it gets the replay main and is the test Fuzz.<name>, fed every file
# of both folders, so each saved finding is replayed by every test run.
function(kel_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SEEDS" "SOURCES;LIBS;DEPENDS" ${ARGN})
  set(_target fuzz_${F_NAME})
  get_filename_component(_seeds ${F_SEEDS} ABSOLUTE)
  if(KEL_FUZZ)
    add_executable(${_target} ${F_SOURCES})
    target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${_target})
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers/${F_NAME}
         CONTENT "$<TARGET_FILE:${_target}>\n${_seeds}/seeds\n${_seeds}/regressions\n")
  else()
    add_executable(${_target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/platform/testing/fuzz/Replay.cpp)
    add_test(NAME Fuzz.${F_NAME} COMMAND ${_target} ${_seeds}/seeds ${_seeds}/regressions)
    set_tests_properties(Fuzz.${F_NAME} PROPERTIES TIMEOUT 120)
  endif()
  target_link_libraries(${_target} PRIVATE ${F_LIBS} kel::testing)
  if(F_DEPENDS)
    add_dependencies(${_target} ${F_DEPENDS})
  endif()
endfunction()
