# The registrar script, fuzzed (kel_add_fuzzer).
kel_add_fuzzer(NAME registrar_script SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/RegistrarScript.cpp LIBS kel::platform
               SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/registrar_script)
