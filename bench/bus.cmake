# Calls and events over the bus against bare sd-bus through the same private daemon.
add_executable(bench_bus ${CMAKE_CURRENT_LIST_DIR}/bus.cpp)
target_link_libraries(bench_bus PRIVATE kelplatform kel_testing kel_bustest_ps kel_bench_bare_bus)
add_dependencies(bench_bus kel-bus-test-server)
