# The reaper every private bus runs its daemon under: whatever links kel::testing starts it from the bin
# folder, so it is built first.
add_executable(kel-bus-reaper ${CMAKE_CURRENT_LIST_DIR}/helpers/BusReaper.cpp)
add_dependencies(kel_testing kel-bus-reaper)

# The fixtures' own tests, and the program they kill while it holds a private bus.
add_executable(kel-bus-holder ${CMAKE_CURRENT_LIST_DIR}/helpers/BusHolder.cpp)
target_link_libraries(kel-bus-holder PRIVATE kel::testing PkgConfig::SYSTEMD)
file(GLOB _kel_testing_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/*_test.cpp)
kel_add_tests(NAME platform_testing_tests SOURCES ${_kel_testing_tests} LIBS kel::platform
              DEPENDS kel-bus-holder kel-bus-test-server)
