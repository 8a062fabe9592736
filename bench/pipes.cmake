# Named pipe messages through the platform layer against a bare SOCK_SEQPACKET socketpair.
add_executable(bench_pipes ${CMAKE_CURRENT_LIST_DIR}/pipes.cpp)
target_link_libraries(bench_pipes PRIVATE kel::platform benchmark::benchmark Threads::Threads)
