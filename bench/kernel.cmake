# Wait core and message queue hand-offs against a bare condition variable.
add_executable(bench_kernel ${CMAKE_CURRENT_LIST_DIR}/kernel.cpp)
target_link_libraries(bench_kernel PRIVATE kel::platform benchmark::benchmark Threads::Threads)
