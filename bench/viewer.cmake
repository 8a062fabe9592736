# The viewer's event loop and CPU use under a 10,000 items/s stream, and a CSV log that loses nothing.
if(TARGET kel::loupeview_parts)
  add_executable(bench_viewer ${CMAKE_CURRENT_LIST_DIR}/viewer.cpp)
  target_link_libraries(bench_viewer PRIVATE kel::loupeview_parts kel::testing kel::platform)
  add_dependencies(bench_viewer loupe-source KelLoupe ${KEL_RUNTIME_COMPONENTS})
endif()
