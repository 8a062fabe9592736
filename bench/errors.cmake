# bench_errors: the cost of the error frame on the success path and of a raised error.
add_executable(bench_errors ${CMAKE_CURRENT_LIST_DIR}/errors.cpp)
target_link_libraries(bench_errors PRIVATE kel::common benchmark::benchmark)
