# A binary that carries a type library, for the LoadRegTypeLib tests.
add_library(kel_typelibtest SHARED ${CMAKE_CURRENT_LIST_DIR}/typelibtest/TestTypeLibrary.cpp)
target_link_libraries(kel_typelibtest PRIVATE kel::platform)
if(TARGET platform_com_tests)
  add_dependencies(platform_com_tests kel_typelibtest)
endif()
