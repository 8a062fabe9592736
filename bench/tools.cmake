# bench_tools: the command-line tools' input costs: loupe-source's line splitting, kel-errors' newest records,
# and the CPU a paced demo source takes.
add_executable(bench_tools ${CMAKE_CURRENT_LIST_DIR}/tools.cpp)
target_link_libraries(bench_tools PRIVATE kel::errors_core kel::loupe_source_parts benchmark::benchmark)
add_dependencies(bench_tools loupe-source)
