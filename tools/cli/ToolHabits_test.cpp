// Every tool of the kit as a program: the habits of the command line that people bring from other tools.
#include <gtest/gtest.h>

#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ReadAll.h"

namespace kel::cli {
namespace {

using kel::testing::ChildProcess;
using kel::testing::ReadAll;

struct Tool {
  const char* name;
  std::vector<std::string> usageError;  // a command line that cannot be run
  std::string why;                      // what the tool says of it
};

const Tool kTools[] = {
    {"loupe-tail", {"--count=x", "App"}, "--count needs a number above 0"},
    {"loupe-source", {"--demo=0", "App"}, "--demo needs a rate above 0"},
    {"loupe-journal", {"--priority=loud"}, "--priority needs a level (err, warning, 3, ...) or FROM..TO, not 'loud'"},
    {"loupe-log", {"shout"}, "unknown method shout: message, param or item"},
    {"kel-errors", {"-n"}, "-n needs a number of records"},
    {"kelregsvr", {"--bogus"}, "unknown option --bogus"},
    {"kel-pipe-relay", {}, "a pipe name is needed"},
};

class ToolHabits : public ::testing::Test {
 protected:
  int Run(const std::string& tool, const std::vector<std::string>& args) {
    return ChildProcess::Start(testing::BinDir() / tool, args, world.Root() / "run").Wait();
  }
  std::string Out() { return ReadAll(world.Root() / "run.out"); }
  std::string Err() { return ReadAll(world.Root() / "run.err"); }

  testing::PrivateWorld world;
};

TEST_F(ToolHabits, VersionAndHelpGoToStandardOutputWithExitCodeZero) {
  for (const Tool& t : kTools) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(Run(t.name, {"--version"}), 0);
    EXPECT_EQ(Out(), std::string(t.name) + " (Loupe) " KEL_VERSION "\n");
    EXPECT_EQ(Err(), "");
    EXPECT_EQ(Run(t.name, {"--help"}), 0);
    EXPECT_TRUE(Out().starts_with(std::string("usage: ") + t.name)) << Out();
    EXPECT_EQ(Err(), "");
  }
}

TEST_F(ToolHabits, AUsageErrorSaysWhyThenTheUsageAndExitsWithTwo) {
  for (const Tool& t : kTools) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(Run(t.name, t.usageError), 2);
    EXPECT_TRUE(Err().starts_with(std::string(t.name) + ": " + t.why + "\nusage: " + t.name)) << Err();
    EXPECT_EQ(Out(), "");
  }
}

// The value of an option after "=" is the value, "=" and all after the first.
TEST_F(ToolHabits, AnOptionsValueMayFollowAnEqualsSign) {
  std::string log = (world.Root() / "a=b.jsonl").string();
  EXPECT_EQ(Run("kel-errors", {"--file=" + log, "--count=3"}), 0);
  EXPECT_EQ(Err(), "kel-errors: no error log at " + log + " (nothing has been reported)\n");
  EXPECT_EQ(Run("kel-errors", {"--json=yes"}), 2);
  EXPECT_TRUE(Err().starts_with("kel-errors: unknown option --json=yes\n")) << Err();
}

}  // namespace
}  // namespace kel::cli
