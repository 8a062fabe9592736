add_executable(bench_source ${CMAKE_CURRENT_LIST_DIR}/source.cpp)
target_link_libraries(bench_source PRIVATE kellogsource kellogitem_core kel_testing benchmark::benchmark)
