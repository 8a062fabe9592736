# Activation costs: CoCreateInstance of a registered library class after its first load, of a class object
# registered in process, and CLSIDFromProgID.
add_executable(bench_activation ${CMAKE_CURRENT_LIST_DIR}/activation.cpp)
target_link_libraries(bench_activation PRIVATE kel::platform kel::testing benchmark::benchmark Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(bench_activation kel_testlib_activation)
