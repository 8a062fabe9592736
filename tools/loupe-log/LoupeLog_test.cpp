// loupe-log as a program: its exit codes and messages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/com/HResult.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"

namespace kel::tools {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoupeLogProgram : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    return ChildProcess::Start(testing::BinDir() / "loupe-log", args, world_.Root() / "log").Wait();
  }
  std::string Err() { return ReadFile(world_.Root() / "log.err"); }
  std::string Out() { return ReadFile(world_.Root() / "log.out"); }

  testing::PrivateWorld world_;
};

TEST_F(LoupeLogProgram, AUsageErrorIsOneLineThenTheUsageAndExitCodeOne) {
  EXPECT_EQ(Run({"param", "five", "M", "P"}), 1);
  EXPECT_TRUE(Err().starts_with("loupe-log: CODE must be a 32-bit number: five\nusage: loupe-log")) << Err();
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_TRUE(Out().starts_with("usage: loupe-log")) << Out();
}

TEST_F(LoupeLogProgram, AnUnregisteredLoggerIsOneLineWithTheHresultAndExitCodeTwo) {
  EXPECT_EQ(Run({"message", "hello"}), 2);
  EXPECT_EQ(Err(), "loupe-log: LoupeLogger.LoupeLogger is not registered: " + DescribeHResult(CO_E_CLASSSTRING) +
                       " (run LoupeLogger /RegServer first)\n");
}

}  // namespace
}  // namespace kel::tools
