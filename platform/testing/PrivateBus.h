#pragma once
// A private session bus for a test: its own dbus-daemon (session type, a service directory inside the
// world, a short service start time-out), started with the world's environment so that servers it activates
// see the same registry, pipe folder and error log. The test's DBUS_SESSION_BUS_ADDRESS and XDG_DATA_HOME
// point at it until the object goes; the daemon is ended and waited for then. It also ends when the test
// process ends without destroying the object (a crash, an abort, SIGKILL), and so do the servers it started,
// which lose their bus. In a test:
//
//   kel::testing::PrivateWorld world;
//   kel::testing::PrivateBus bus(world);
//   bus.RegisterServer(kel::testing::BinDir() / "KelLoupeOutOfProcServer");
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/PrivateWorld.h"

namespace kel::testing {

enum class BusAccess {
  OwnUserOnly,  // the daemon's default: other users are dropped after they authenticate
  AnyUser,      // lets other users connect, so that a server's own access check can be tested
};

class PrivateBus {
 public:
  // How long the daemon waits for a server it started to take its name: room for a sanitizer build on a
  // loaded machine. A test of a server that never does shortens it.
  static constexpr unsigned kServerStartMs = 3000;

  explicit PrivateBus(const PrivateWorld& world, BusAccess access = BusAccess::OwnUserOnly,
                      unsigned serverStartMs = kServerStartMs);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }
  std::filesystem::path ServiceDir() const { return data_ / "dbus-1" / "services"; }
  std::filesystem::path DataHome() const { return data_; }

  // Runs `program /RegServer`, which registers a local server's classes in the world's registry and its
  // activation file in this bus's service folder. Its output goes to <world>/bus/<program's name>.regserver.out
  // and .err. Throws std::runtime_error, with what it wrote to stderr, when it fails (the test fails with it).
  void RegisterServer(const std::filesystem::path& program) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path data_;
  std::string address_;
  ChildProcess reaper_;  // kel-bus-reaper, the daemon's parent; it ends the daemon when its stdin closes
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A bus connection belongs to the thread that opened it: runs body on a fresh single-threaded apartment and
// waits for it, so nothing of a test's calls outlives the test's bus.
void OnApartment(const std::function<void()>& body);

}  // namespace kel::testing
