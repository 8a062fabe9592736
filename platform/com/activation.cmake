# Component libraries for the activation tests and the activation benchmark.

add_library(kel_testlib_activation SHARED ${CMAKE_CURRENT_LIST_DIR}/testlib/ActivationTestLib.cpp)
target_link_libraries(kel_testlib_activation PRIVATE kel::platform)
set_target_properties(kel_testlib_activation PROPERTIES CXX_VISIBILITY_PRESET hidden)
kel_embed_text(kel_testlib_activation kActivationTestLibScript ${CMAKE_CURRENT_LIST_DIR}/testlib/ActivationTestLib.rgs)

add_library(kel_testlib_noexport SHARED ${CMAKE_CURRENT_LIST_DIR}/testlib/NoExportLib.cpp)
target_link_libraries(kel_testlib_noexport PRIVATE kel_testlib_activation kel::platform)
set_target_properties(kel_testlib_noexport PROPERTIES CXX_VISIBILITY_PRESET hidden)

add_library(kel_testlib_brokenscript SHARED ${CMAKE_CURRENT_LIST_DIR}/testlib/BrokenScriptLib.cpp)
target_link_libraries(kel_testlib_brokenscript PRIVATE kel::platform)
set_target_properties(kel_testlib_brokenscript PROPERTIES CXX_VISIBILITY_PRESET hidden)
kel_embed_text(kel_testlib_brokenscript kBrokenScript ${CMAKE_CURRENT_LIST_DIR}/testlib/BrokenScriptLib.rgs)

if(TARGET platform_com_tests)
  add_dependencies(platform_com_tests kel_testlib_activation kel_testlib_noexport kel_testlib_brokenscript kelregsvr)
endif()
