// The ends of the shared road, as loupe-tail --shared meets them: a source whose reader places are all
// taken, a source that ends and comes back, a server or a bus that goes away, and the names the server uses
// when it speaks for a source. Real processes: loupe-source, loupe-tail, the server started by a private bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "KelLoupeOutOfProcServer/ServerTestSupport.h"
#include "platform/com/HResult.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ReadAll.h"
#include "platform/win/WinError.h"

namespace {

namespace fs = std::filesystem;
using kel::testing::BinDir;
using kel::testing::ChildProcess;
using kel::testing::ReadAll;
using kel::testing::WaitUntil;
using namespace std::chrono_literals;

using kel::loupe::testing::kServerBusName;

class SharedRoad : public kel::loupe::testing::ServerOnBusTest {
 protected:
  // A loupe-source fed from the test's lines.
  ChildProcess Source(const std::string& name, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), name);
    return ChildProcess::Start(BinDir() / "loupe-source", extra, world_.Root() / ("source-" + name), true);
  }
  ChildProcess Tail(const std::string& capture, std::vector<std::string> args) {
    return ChildProcess::Start(BinDir() / "loupe-tail", args, world_.Root() / capture);
  }
  std::string Out(const std::string& capture) const { return ReadAll(world_.Root() / (capture + ".out")); }
  std::string Err(const std::string& capture) const { return ReadAll(world_.Root() / (capture + ".err")); }
  std::string Story(const std::string& capture) const {
    return "\n--- " + capture + " stdout:\n" + Out(capture) + "\n--- " + capture + " stderr:\n" + Err(capture) +
           "\n--- server (bus daemon) stderr:\n" + ReadAll(world_.Root() / "bus" / "daemon.err") +
           "\n--- error log:\n" + ReadAll(world_.ErrorLog());
  }
  bool Shows(const std::string& capture, const std::string& text, std::chrono::milliseconds deadline = 20s) {
    return WaitUntil([&] { return Out(capture).find(text) != std::string::npos; }, deadline);
  }
  // The process that owns a bus name (the daemon itself for org.freedesktop.DBus); 0 when none does.
  int OwnerOf(const std::string& name) {
    ChildProcess call = ChildProcess::Start(
        "/usr/bin/busctl", {"--address=" + bus_->Address(), "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", name},
        world_.Root() / "busctl");
    call.Wait();
    std::istringstream reply(Out("busctl"));
    std::string type;
    int pid = 0;
    return reply >> type >> pid && type == "u" ? pid : 0;
  }

};

// The source refuses the reader beyond its places at the open, so neither road reads as connected.
TEST_F(SharedRoad, AllReaderPlacesTakenIsTheBusyErrorAtOnceOnBothRoads) {
  auto source = Source("App", {"--max-readers", "1"});
  auto holder = Tail("holder", {"--wait-source", "10000", "App"});
  ASSERT_TRUE(WaitUntil([&] {
    source.WriteStdin("held\n");
    return Out("holder").find("held") != std::string::npos;
  })) << Story("holder");
  const std::string busy = kel::DescribeHResult(HRESULT_FROM_WIN32(ERROR_PIPE_BUSY));
  for (const char* road : {"plain", "shared"}) {
    std::vector<std::string> args = {"App"};
    if (std::string(road) == "shared") args.insert(args.begin(), "--shared");
    auto refused = Tail(road, args);
    EXPECT_EQ(refused.Wait(20s), 2) << road << Story(road);
    const std::string err = Err(road);
    EXPECT_TRUE(err.starts_with("loupe-tail: cannot watch App: pipe \\\\.\\pipe\\KelLoupe_App")) << err;
    EXPECT_TRUE(err.ends_with(": " + busy + "\n")) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
  EXPECT_EQ(Err("holder"), "");
}

// Like the in-process road: the end-of-stream item after the last item, in the client's own names; with
// --retry every client is back once the source is, each on the pipe the server opens again.
TEST_F(SharedRoad, ASharedTailHearsItsSourceEndAndWithRetryWatchesItAgain) {
  auto first = Source("App");
  auto ends = Tail("ends", {"--wait-source", "10000", "--shared", "--json", "App"});
  auto retry = Tail("retry", {"--wait-source", "10000", "--shared", "--retry", "App"});
  auto retry2 = Tail("retry2", {"--wait-source", "10000", "--shared", "--retry", "--filter", "Sev=3", "App"});
  ASSERT_TRUE(WaitUntil([&] {
    first.WriteStdin("sev=3 before\n");
    for (const char* t : {"ends", "retry", "retry2"})
      if (Out(t).find("before") == std::string::npos) return false;
    return true;
  })) << Story("retry2");
  first.WriteStdin("sev=3 last\n");
  first.CloseStdin();
  ASSERT_EQ(first.Wait(), 0);
  EXPECT_EQ(ends.Wait(20s), 3) << Story("ends");
  EXPECT_NE(Err("ends").find("The source closed the data pipe"), std::string::npos) << Story("ends");
  std::vector<std::string> lines;
  std::istringstream in(Out("ends"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << Out("ends");
  const std::string& end = lines.back();  // nothing after it
  EXPECT_NE(end.find("\"status\":true"), std::string::npos) << end;
  EXPECT_NE(end.find("\"source\":\"App\""), std::string::npos) << end;
  EXPECT_NE(lines[lines.size() - 2].find("\"description\":\"last\""), std::string::npos) << lines[lines.size() - 2];

  for (const char* t : {"retry", "retry2"}) {
    ASSERT_TRUE(WaitUntil([&] { return Err(t).find("waiting for App to come back") != std::string::npos; }, 20s))
        << Story(t);
  }
  auto second = Source("App");
  ASSERT_TRUE(WaitUntil([&] {
    second.WriteStdin("sev=3 after\n");
    return Out("retry").find("after") != std::string::npos && Out("retry2").find("after") != std::string::npos;
  }, 30s)) << Story("retry") << Story("retry2");
  for (ChildProcess* t : {&retry, &retry2}) {
    t->Terminate();
    EXPECT_EQ(t->Wait(), 0);
  }
}

// The server killed, then the bus: the bus says so, and each tail ends as for a stream that ended; with
// --retry the tail meets the next server, which the bus starts.
TEST_F(SharedRoad, ASharedTailHearsItsServerOrItsBusGo) {
  auto source = Source("App");
  auto plain = Tail("killed", {"--wait-source", "10000", "--shared", "App"});
  auto retry = Tail("retry", {"--wait-source", "10000", "--shared", "--retry", "App"});
  ASSERT_TRUE(WaitUntil([&] {
    source.WriteStdin("one\n");
    return Out("killed").find("one") != std::string::npos && Out("retry").find("one") != std::string::npos;
  })) << Story("retry");
  const int server = OwnerOf(kServerBusName);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  EXPECT_EQ(plain.Wait(20s), 3) << Story("killed");
  EXPECT_NE(Err("killed").find("The shared server left the bus"), std::string::npos) << Story("killed");
  ASSERT_TRUE(WaitUntil([&] {
    source.WriteStdin("two\n");
    return Out("retry").find("two") != std::string::npos;
  }, 30s)) << Story("retry");
  EXPECT_NE(OwnerOf(kServerBusName), server);

  auto last = Tail("bus", {"--shared", "App"});
  ASSERT_TRUE(WaitUntil([&] {
    source.WriteStdin("three\n");
    return Out("bus").find("three") != std::string::npos;
  })) << Story("bus");
  const int daemon = OwnerOf("org.freedesktop.DBus");
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_EQ(last.Wait(20s), 3) << Story("bus");
  EXPECT_NE(Err("bus").find("The shared server left the bus"), std::string::npos) << Story("bus");
  // With the bus gone there is no server to come back to: said once, as for a server that cannot be made.
  EXPECT_EQ(retry.Wait(20s), 2) << Story("retry");
}

// A client that falls behind is told what it missed in the names it connected with, as every item says them.
TEST_F(SharedRoad, TheSkipStatusNamesTheSourceAsTheClientWroteIt) {
  auto source = Source("App", {"--demo", "3000"});
  auto stopped = Tail("stopped", {"--wait-source", "10000", "--shared", "--json", "App"});
  ASSERT_TRUE(Shows("stopped", "\"source\":\"App\"")) << Story("stopped");
  ASSERT_EQ(::kill(stopped.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(world_.ErrorLog()).find("Client falls behind") != std::string::npos; },
                        30s))
      << Story("stopped");
  ASSERT_EQ(::kill(stopped.Pid(), SIGCONT), 0);
  ASSERT_TRUE(Shows("stopped", "\"status\":true,\"skipped\":", 30s)) << Story("stopped");
  std::istringstream lines(Out("stopped"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"status\":true,\"skipped\":") == std::string::npos) continue;
    EXPECT_NE(line.find("\"source\":\"App\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"server\":\".\""), std::string::npos) << line;
  }
  stopped.Terminate();
  stopped.Wait();
}

}  // namespace
