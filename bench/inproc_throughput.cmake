# The in-process monitor end to end against a bare SOCK_SEQPACKET reader (a plain program, not Google
# Benchmark: it runs two processes and prints its own figures). Not a test.
add_executable(bench_inproc_throughput
  ${CMAKE_CURRENT_LIST_DIR}/inproc_throughput.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inproc_receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inproc_publisher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inproc_breakdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inproc_cost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inproc_threads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inproc_sources.cpp)
target_link_libraries(bench_inproc_throughput PRIVATE kel::logsource kel::logitem kel::protocol kel::common
                      kel::testing::components kel::interfaces kel::platform Threads::Threads ${CMAKE_DL_LIBS})
# The component libraries it registers and binds, from the same bin folder.
add_dependencies(bench_inproc_throughput KelLoupe ${KEL_RUNTIME_COMPONENTS})
