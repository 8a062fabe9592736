# bench_remote: pipe messages through kel-pipe-relay over the stand-in for ssh, beside a local reader (a plain
# program printing its figures).
add_executable(bench_remote ${CMAKE_CURRENT_LIST_DIR}/remote.cpp)
target_link_libraries(bench_remote PRIVATE kel::platform)
target_compile_definitions(bench_remote PRIVATE
                           KEL_STAND_IN_SSH="${CMAKE_SOURCE_DIR}/tools/kel-pipe-relay/stand-in-ssh")
add_dependencies(bench_remote kel-pipe-relay)
