#include "platform/testing/PrivateBus.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/ScopedVariable.h"

namespace {

namespace fs = std::filesystem;
using kel::testing::ChildProcess;
using kel::testing::ReadAll;
using kel::testing::WaitUntil;

// A zombie counts as gone: it runs nothing, and whoever inherited it may reap it late.
bool Gone(int pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto state = line.rfind(')');
  return !stat || (state != std::string::npos && line.compare(state, 3, ") Z") == 0);
}

struct Holder {
  ChildProcess process;
  int daemon = 0;
  int server = 0;
};

// kel-bus-holder makes its world inside ours, so whatever a killed holder leaves there goes with ours.
Holder StartHolder(const kel::testing::PrivateWorld& world) {
  kel::testing::ScopedVariable root("KEL_TEST_ROOT", world.Root().string());
  Holder h;
  const fs::path capture = world.Root() / "holder";
  h.process = ChildProcess::Start(kel::testing::BinDir() / "kel-bus-holder", {}, capture, /*pipeStdin=*/true);
  EXPECT_TRUE(WaitUntil([&] {
    return ReadAll(fs::path(capture) += ".out").find("server") != std::string::npos || !h.process.Running();
  }));
  std::istringstream out(ReadAll(fs::path(capture) += ".out"));
  std::string word;
  out >> word >> h.daemon >> word >> h.server;
  EXPECT_GT(h.daemon, 0) << ReadAll(fs::path(capture) += ".err");
  EXPECT_GT(h.server, 0) << ReadAll(fs::path(capture) += ".err");
  // Started from a thread that has ended: a daemon tied to that thread would be gone already.
  EXPECT_FALSE(Gone(h.daemon));
  EXPECT_FALSE(Gone(h.server));
  return h;
}

TEST(PrivateBusTest, TheDaemonAndTheServerItStartedEndWhenTheProcessThatMadeTheBusIsKilled) {
  kel::testing::PrivateWorld world;
  Holder h = StartHolder(world);
  ASSERT_GT(h.daemon, 0);
  ASSERT_GT(h.server, 0);
  kill(h.process.Pid(), SIGKILL);
  EXPECT_EQ(h.process.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return Gone(h.daemon); })) << "daemon " << h.daemon;
  EXPECT_TRUE(WaitUntil([&] { return Gone(h.server); })) << "server " << h.server;
}

TEST(PrivateBusTest, DestroyingTheBusEndsTheDaemonBeforeItReturns) {
  kel::testing::PrivateWorld world;
  Holder h = StartHolder(world);
  ASSERT_GT(h.daemon, 0);
  h.process.CloseStdin();
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(world.Root() / "holder.out").find("ended") != std::string::npos; }));
  EXPECT_TRUE(Gone(h.daemon));
  EXPECT_TRUE(WaitUntil([&] { return Gone(h.server); })) << "server " << h.server;
  EXPECT_EQ(h.process.Wait(), 0);
}

}  // namespace
