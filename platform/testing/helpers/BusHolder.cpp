// Test helper: makes a private world and bus on a thread that ends at once, has the bus start the test
// local server, and prints "daemon PID" and "server PID" as the bus reports them. Then it waits for its stdin
// to end, destroys the bus and prints "ended": a test kills it while it waits, or closes its stdin.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/bus/testserver/BusTestInterfaces.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"

namespace {

void Check(int r, const sd_bus_error& error, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + ": " + (error.message ? error.message : "failed"));
}

unsigned ProcessOf(sd_bus* bus, const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", &error, &reply, "s", name);
  Check(r, error, "GetConnectionUnixProcessID");
  uint32_t pid = 0;
  sd_bus_message_read(reply, "u", &pid);
  sd_bus_message_unref(reply);
  return pid;
}

}  // namespace

int main() {
  try {
    // The server would leave once idle; here only the loss of its bus may end it.
    setenv("KEL_BUS_TEST_IDLE_MS", "600000", 1);
    kel::testing::PrivateWorld world;
    std::unique_ptr<kel::testing::PrivateBus> privateBus;
    std::thread([&] {
      privateBus = std::make_unique<kel::testing::PrivateBus>(world);
      privateBus->RegisterServer(kel::testing::BinDir() / "kel-bus-test-server");
    }).join();

    sd_bus* bus = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Check(sd_bus_open_user(&bus), error, "connecting to the private bus");
    Check(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "StartServiceByName", &error, nullptr, "su", kBusTestServerName, 0u),
          error, "StartServiceByName");
    std::printf("daemon %u\nserver %u\n", ProcessOf(bus, "org.freedesktop.DBus"), ProcessOf(bus, kBusTestServerName));
    std::fflush(stdout);
    sd_bus_flush_close_unref(bus);

    char discard[64];
    while (read(0, discard, sizeof discard) > 0) {
    }
    privateBus.reset();
    std::printf("ended\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
