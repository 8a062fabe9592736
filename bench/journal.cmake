# bench_journal: the journal bridge's throughput beside journalctl on the same files in the same run.
add_executable(bench_journal ${CMAKE_CURRENT_LIST_DIR}/journal.cpp)
target_link_libraries(bench_journal PRIVATE kel::testing kel::platform)
add_dependencies(bench_journal loupe-journal loupe-tail KelLoupe KelLoupePoll ${KEL_RUNTIME_COMPONENTS})
