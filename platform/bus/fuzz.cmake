# What the bus stub unmarshals, fuzzed (kel_add_fuzzer); it speaks sd-bus itself.
kel_add_fuzzer(NAME bus_stub SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/BusStub.cpp LIBS kel::platform PkgConfig::SYSTEMD
               SEEDS ${CMAKE_CURRENT_LIST_DIR}/fuzz/bus_stub)
