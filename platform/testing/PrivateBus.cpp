#include "platform/testing/PrivateBus.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/com/Apartment.h"
#include "platform/testing/ReadAll.h"

namespace fs = std::filesystem;

namespace kel::testing {
namespace {

fs::path DaemonProgram() {
  // The first path that exists wins; PATH is not consulted.
  for (const char* candidate : {"/usr/bin/dbus-daemon", "/bin/dbus-daemon", "/usr/local/bin/dbus-daemon"}) {
    if (fs::exists(candidate)) return candidate;
  }
  throw std::runtime_error("dbus-daemon is not installed (scripts/install-deps installs it)");
}

fs::path ReaperProgram() {
  fs::path reaper = BinDir() / "kel-bus-reaper";
  if (!fs::exists(reaper)) throw std::runtime_error(reaper.string() + " is missing (the kel_testing target builds it)");
  return reaper;
}

// Gives an empty string while the file is missing or still empty, which lets the constructor poll
// it.
std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return in ? line : std::string();
}

}  // namespace

PrivateBus::PrivateBus(const PrivateWorld& world, BusAccess access, unsigned serverStartMs)
    : dir_(world.Root() / "bus"), data_(world.Root() / "data") {
  fs::create_directories(dir_);
  fs::create_directories(ServiceDir());
  auto set = [&](const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::string(old) : std::string("\x01"));
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  // Before the daemon starts: the servers it activates get its environment.
  set("XDG_DATA_HOME", data_.c_str());
  set("DBUS_STARTER_ADDRESS", nullptr);
  set("DBUS_STARTER_BUS_TYPE", nullptr);

  const fs::path config = dir_ / "session.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           // An abstract socket: a client of another user needs no way into the world's folder.
           "  <listen>unix:abstract="
        << dir_.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << ServiceDir().string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
        << (access == BusAccess::AnyUser ? "    <allow user=\"*\"/>\n" : "")
        << "  </policy>\n"
           "  <limit name=\"service_start_timeout\">"
        << serverStartMs
        << "</limit>\n"
           "</busconfig>\n";
  }
  // --nofork in the background keeps the daemon's errors in bus/daemon.err; its address is the first line
  // it prints. It runs under kel-bus-reaper, which ends it when our end of the reaper's stdin closes: when
  // this object goes, or when the test process dies first.
  reaper_ = ChildProcess::Start(
      ReaperProgram(),
      {DaemonProgram().string(), "--config-file=" + config.string(), "--nofork", "--print-address=1"},
      dir_ / "daemon", /*pipeStdin=*/true);
  if (!WaitUntil([&] { return !FirstLine(dir_ / "daemon.out").empty() || !reaper_.Running(); })) {
    throw std::runtime_error("dbus-daemon printed no address");
  }
  address_ = FirstLine(dir_ / "daemon.out");
  if (address_.empty()) throw std::runtime_error("dbus-daemon failed: see " + (dir_ / "daemon.err").string());
  set("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
}

PrivateBus::~PrivateBus() {
  reaper_ = ChildProcess();  // its stdin closes: it ends the daemon and waits for it, and is reaped
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second == "\x01") {
      unsetenv(it->first.c_str());
    } else {
      setenv(it->first.c_str(), it->second.c_str(), 1);
    }
  }
}

void PrivateBus::RegisterServer(const fs::path& program) const {
  const fs::path capture = dir_ / (program.filename().string() + ".regserver");
  if (int code = ChildProcess::Start(program, {"/RegServer"}, capture).Wait(); code != 0) {
    throw std::runtime_error(program.filename().string() + " /RegServer exited with " + std::to_string(code) + ": " +
                             ReadAll(fs::path(capture) += ".err"));
  }
}

// The join makes it possible to capture body by reference and ensures that CoUninitialize has run
// before the caller goes on. Body must not throw: an exception that leaves a thread's function
// ends the process.
void OnApartment(const std::function<void()>& body) {
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    body();
    CoUninitialize();
  }).join();
}

}  // namespace kel::testing
