# The relay framing, fuzzed (kel_add_fuzzer).
kel_add_fuzzer(NAME relay_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/RelayFrame.cpp LIBS kel::platform
               SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/relay_frame)
