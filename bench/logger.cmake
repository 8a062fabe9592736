# The test logger through the bus: LogMessage calls a second from one client, and the items reaching a
# loupe-tail watching the source LoupeLogger at the same time.
add_executable(bench_logger ${CMAKE_CURRENT_LIST_DIR}/logger.cpp)
target_link_libraries(bench_logger PRIVATE kel::logger_core kel::testing kel::interfaces kel::platform kel_bench_bare_bus)
add_dependencies(bench_logger LoupeLogger LoupeLoggerPS loupe-tail KelLoupe KelLoupePoll ${KEL_RUNTIME_COMPONENTS})
