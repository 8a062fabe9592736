add_executable(bench_source ${CMAKE_CURRENT_LIST_DIR}/source.cpp)
target_link_libraries(bench_source PRIVATE kel::logsource kel::logitem kel::testing benchmark::benchmark)
