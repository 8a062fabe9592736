# Items per second through the poll adapter beside the in-process monitor's own sink rate, in one run.
add_executable(bench_poll ${CMAKE_CURRENT_LIST_DIR}/poll.cpp)
target_link_libraries(bench_poll PRIVATE kel::logsource kel::logitem kel::testing kel::interfaces kel::platform
                      benchmark::benchmark ${CMAKE_DL_LIBS})
add_dependencies(bench_poll KelLoupePoll KelLoupe ${KEL_RUNTIME_COMPONENTS})
