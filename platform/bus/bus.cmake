# The test local server, its proxy library and a client program, for the bus tests and the benchmark (not
# shipped).
add_library(kel_bustest_ps SHARED ${CMAKE_CURRENT_LIST_DIR}/testserver/BusTestTypes.cpp)
target_link_libraries(kel_bustest_ps PUBLIC kelplatform)

add_executable(kel-bus-test-server ${CMAKE_CURRENT_LIST_DIR}/testserver/TestServer.cpp)
target_link_libraries(kel-bus-test-server PRIVATE kel_bustest_ps kelplatform)
kel_embed_text(kel-bus-test-server kBusTestServerScript ${CMAKE_CURRENT_LIST_DIR}/testserver/TestServer.rgs)

add_executable(kel-bus-test-client ${CMAKE_CURRENT_LIST_DIR}/testserver/TestClient.cpp)
target_link_libraries(kel-bus-test-client PRIVATE kel_bustest_ps kelplatform)

if(TARGET platform_bus_tests)
  # Some tests speak to the server as a bare sd-bus peer would.
  target_link_libraries(platform_bus_tests PRIVATE kel_bustest_ps PkgConfig::SYSTEMD)
  add_dependencies(platform_bus_tests kel-bus-test-server kel-bus-test-client)
endif()
