# COM core costs: QueryInterface, BSTR allocation, loading an object from a stream, inter-thread marshaling.
add_executable(bench_com ${CMAKE_CURRENT_LIST_DIR}/com.cpp)
target_link_libraries(bench_com PRIVATE kel::platform benchmark::benchmark Threads::Threads)
