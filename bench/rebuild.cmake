# Rebuilding one 300-byte message into a log item through the registered components.
add_executable(bench_rebuild ${CMAKE_CURRENT_LIST_DIR}/rebuild.cpp)
target_link_libraries(bench_rebuild PRIVATE kelprotocol kel_testing benchmark::benchmark)
add_dependencies(bench_rebuild KelStreamBuffer KelLoupeLogItem LoupePS KelServiceManager)
