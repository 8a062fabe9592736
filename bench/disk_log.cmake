# The viewer's disk log on a long run: memory and time per item for the XML and CSV formats.
if(TARGET kel::loupeview_parts)
  add_executable(bench_disk_log ${CMAKE_CURRENT_LIST_DIR}/disk_log.cpp)
  target_link_libraries(bench_disk_log PRIVATE kel::loupeview_parts kel::testing)
endif()
