# Rebuilding one 300-byte message into a log item through the registered components.
add_executable(bench_rebuild ${CMAKE_CURRENT_LIST_DIR}/rebuild.cpp)
target_link_libraries(bench_rebuild PRIVATE kel::protocol kel::testing benchmark::benchmark)
add_dependencies(bench_rebuild ${KEL_RUNTIME_COMPONENTS})
