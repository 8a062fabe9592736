# The bare sd-bus peer the bus benchmarks measure against (bench_bus, bench_logger): one piece of code.
add_library(kel_bench_bare_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/bare_bus.cpp)
target_link_libraries(kel_bench_bare_bus PUBLIC PkgConfig::SYSTEMD Threads::Threads)
