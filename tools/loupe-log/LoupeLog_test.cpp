// loupe-log as a program: its exit codes and messages.
#include <gtest/gtest.h>


#include "LoupeLogger/LoggerTestSupport.h"
#include "outside/KelServiceManager/PublishTestSupport.h"
#include "platform/com/HResult.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/WinError.h"
#include "platform/testing/ReadAll.h"

namespace kel::tools {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

// Runs the built program as a child process in a private world without a bus or a registered
// logger. That is enough for usage errors and for the failure to find the logger's class.
class LoupeLogProgram : public ::testing::Test {
 protected:
  // Waits for the program to end and gives its exit code. Its output is read back from log.out and
  // log.err, and the tests below expect these to hold the latest run only.
  int Run(std::vector<std::string> args) {
    return ChildProcess::Start(testing::BinDir() / "loupe-log", args, world_.Root() / "log").Wait();
  }
  std::string Err() { return kel::testing::ReadAll(world_.Root() / "log.err"); }
  std::string Out() { return kel::testing::ReadAll(world_.Root() / "log.out"); }

  testing::PrivateWorld world_;
};

// An error goes to stderr with the usage after it, while --help prints the usage to stdout and
// succeeds.
TEST_F(LoupeLogProgram, AUsageErrorIsOneLineThenTheUsageAndExitCodeTwo) {
  EXPECT_EQ(Run({"param", "five", "M", "P"}), 2);
  EXPECT_TRUE(Err().starts_with("loupe-log: CODE must be a 32-bit number: five\nusage: loupe-log")) << Err();
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_TRUE(Out().starts_with("usage: loupe-log")) << Out();
}

TEST_F(LoupeLogProgram, AnUnregisteredLoggerIsOneLineWithTheHresultAndExitCodeTwo) {
  EXPECT_EQ(Run({"message", "hello"}), 2);
  // The text in brackets is the detail that main.cpp's Fail appends after the HRESULT.
  EXPECT_EQ(Err(), "loupe-log: LoupeLogger.LoupeLogger is not registered: " + DescribeHResult(CO_E_CLASSSTRING) +
                       " (run LoupeLogger /RegServer first)\n");
}

// Adds a private bus that can start the logger. Tests that need a real call use this fixture.
class LoupeLogOnTheBus : public LoupeLogProgram {
 protected:
  void SetUp() override { bus_ = test::BusWithLogger(world_); }
  std::vector<std::string> LoggedDescriptions() {
    std::vector<std::string> out;
    for (const auto& record : test::LogRecords(world_.ErrorLog())) out.push_back(test::FirstDescription(record));
    return out;
  }

  // As a member of the derived class it is destroyed before world_, so the bus goes while the
  // world it was made from still exists. A test may also reset it early to be without a bus.
  std::unique_ptr<testing::PrivateBus> bus_;
};

TEST_F(LoupeLogOnTheBus, EachCommandStartsTheServerAndLogsItsRecords) {
  ASSERT_EQ(Run({"message", "Disk almost full"}), 0) << Err();
  ASSERT_EQ(Run({"param", "0x80001035", "M", "P"}), 0) << Err();
  // --repeat 3 makes three calls with the one log item that Create made, so together with the two
  // calls above the log should hold 1 + 1 + 3 = 5 records.
  ASSERT_EQ(Run({"--repeat", "3", "item", "--cat", "7", "--code32", "C0047000", "--function", "CWorker::Step",
                 "--file", "Worker.cpp", "--line", "140", "--param", "Host=alpha", "an item"}),
            0)
      << Err();
  // This also relies on the run being short: one of two seconds or more would write progress to
  // stderr.
  EXPECT_EQ(Err(), "");
  // The logger writes a call's record just after its reply.
  testing::WaitUntil([&] { return test::LogRecords(world_.ErrorLog()).size() >= 5; });
  auto records = test::LogRecords(world_.ErrorLog());
  // Stops the test if the wait above ran out, since the lines below index the records directly.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(test::FirstDescription(records[0]), "Disk almost full");
  EXPECT_EQ(records[0].TextOf("process"), "LoupeLogger");
  EXPECT_EQ(records[1].TextOf("code"), "0x80001035");
  EXPECT_EQ(records[1].Find("properties")->items.at(0).TextOf("value"), "P");
  // Records 2 to 4 are the three item calls and must be alike.
  for (std::size_t i = 2; i < 5; ++i) {
    const auto& item = records[i];
    EXPECT_EQ(item.NumberOf("category"), 7);
    EXPECT_EQ(item.TextOf("code"), "0xC0047000");
    const auto& entry = item.Find("entries")->items.at(0);
    EXPECT_EQ(entry.TextOf("function"), "CWorker::Step");
    EXPECT_EQ(entry.TextOf("file"), "Worker.cpp");
    EXPECT_EQ(entry.NumberOf("line"), 140);
    EXPECT_EQ(entry.TextOf("description"), "an item");
    EXPECT_EQ(item.Find("properties")->items.at(0).TextOf("name"), "Host");
  }
}

// The README's example as written: a tail that waits for the logger's source, started before the logger is,
// shows the record of the very call that starts the logger, and the ones after it.
TEST_F(LoupeLogOnTheBus, ATailWaitingForTheLoggerSeesTheRecordOfTheCallThatStartsIt) {
  testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  // --count 2 matches the two calls made below, after which the tail is expected to end by itself
  // with status 0.
  auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail",
                                  {"--wait-source", "60000", "--retry", "--count", "2", "LoupeLogger"},
                                  world_.Root() / "tail");
  // Waiting already: its first try to open the source has loaded the monitor's library.
  ASSERT_TRUE(testing::WaitUntil([&] {
    return kel::testing::ReadAll("/proc/" + std::to_string(tail.Pid()) + "/maps").find("libKelLoupe.so") !=
           std::string::npos;
  }));
  ASSERT_EQ(Run({"message", "Disk almost full"}), 0) << Err();
  ASSERT_EQ(Run({"param", "0x80001035", "Retrying the upload", "attempt 3"}), 0) << Err();
  ASSERT_EQ(tail.Wait(std::chrono::seconds(30)), 0) << kel::testing::ReadAll(world_.Root() / "tail.err");
  std::string out = kel::testing::ReadAll(world_.Root() / "tail.out");
  EXPECT_NE(out.find(" sev=1 cat=8 code=4225 LogMessage: Disk almost full\n"), std::string::npos) << out;
  // 4149 is 0x1035, the low 16 bits of the 0x80001035 passed above, and the severity 2 equals its
  // top two bits. The search starts at " sev=", so whatever the tail prints before that is left
  // open.
  EXPECT_NE(out.find(" sev=2 cat=8 code=4149 LogMsgParam: Retrying the upload {Param1=attempt 3}\n"), std::string::npos)
      << out;
}

TEST_F(LoupeLogOnTheBus, WithoutABusOrAServerItSaysWhyOnOneLineAndExitsTwo) {
  // The executable is gone: the bus cannot start it.
  fs::path copy = world_.Root() / "copy";
  fs::create_directories(copy);
  // A copy is registered and then deleted, so the registration outlives its executable while the
  // one in BinDir stays for the other tests.
  for (const char* file : {"LoupeLogger", "libLoupeLoggerPS.so"}) fs::copy(testing::BinDir() / file, copy / file);
  ASSERT_EQ(ChildProcess::Start(copy / "LoupeLogger", {"/RegServer"}).Wait(), 0);
  fs::remove_all(copy);
  EXPECT_EQ(Run({"message", "x"}), 2);
  std::string err = Err();
  EXPECT_TRUE(err.starts_with("loupe-log: cannot create LoupeLogger.LoupeLogger: " +
                              DescribeHResult(CO_E_SERVER_EXEC_FAILURE)))
      << err;
  // The first newline is also the last character: one line, and no usage text after it, although
  // the exit code is the same as for a usage error.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;

  // Now the bus itself is missing. The variable has to be set before Run, because the child takes
  // its environment when it starts, and it names a socket path that nothing listens on.
  bus_.reset();
  test::ScopedVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (world_.Root() / "no-bus").string());
  EXPECT_EQ(Run({"message", "x"}), 2);
  err = Err();
  EXPECT_TRUE(err.starts_with("loupe-log: cannot create LoupeLogger.LoupeLogger: " +
                              DescribeHResult(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE))))
      << err;
  EXPECT_NE(err.find((world_.Root() / "no-bus").string()), std::string::npos) << "names the bus address: " << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

}  // namespace
}  // namespace kel::tools
