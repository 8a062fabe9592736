# Items per second through the out-of-process server to 1 and 4 clients beside bare sd-bus signals through the
# same private daemon, the latency at 2,000 items/s, and the server's memory over the run.
# --cost: CPU, delivery and latency at fixed rates, beside bare signals.
add_executable(bench_oop_server ${CMAKE_CURRENT_LIST_DIR}/oop_server.cpp ${CMAKE_CURRENT_LIST_DIR}/oop_clients.cpp
               ${CMAKE_CURRENT_LIST_DIR}/oop_cost.cpp)
target_link_libraries(bench_oop_server PRIVATE kel::logsource kel::testing kel::interfaces kel::platform
                      PkgConfig::SYSTEMD Threads::Threads)
add_dependencies(bench_oop_server KelLoupeOutOfProcServer ${KEL_RUNTIME_COMPONENTS})
