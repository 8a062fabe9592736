# Helper program for the registry tests: two of them register keys at once.
add_executable(kel_registry_writer ${CMAKE_CURRENT_LIST_DIR}/testhelpers/RegistryWriter.cpp)
target_link_libraries(kel_registry_writer PRIVATE kel::platform)
if(TARGET platform_win_tests)
  add_dependencies(platform_win_tests kel_registry_writer)
endif()
