// loupe-tail watching and commanding a source on another machine: the stand-in for ssh runs the relay in a
// second world, where the source runs.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/com/HResult.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/win/WinError.h"
#include "tools/kel-pipe-relay/RemoteWorld.h"

namespace {

namespace fs = std::filesystem;
using kel::testing::BinDir;
using kel::testing::ChildProcess;

using kel::testing::ReadAll;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line break and gives no extra empty line for a final one, so "a\nb\n" counts
  // as two lines.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The relays running in the remote world whose pipe folder is pipeDir, as /proc tells them: that world's
// own, whichever process's session runs them.
std::vector<pid_t> RelaysOf(const fs::path& pipeDir) {
  const std::string marker = "KEL_PIPE_DIR=" + pipeDir.string();
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadAll(entry.path() / "comm") != "kel-pipe-relay\n") continue;
    std::string environ = ReadAll(entry.path() / "environ");
    std::istringstream vars(environ);
    for (std::string var; std::getline(vars, var, '\0');) {
      if (var == marker) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

class RemoteTailTest : public ::testing::Test {
 protected:
  void SetUp() override { kel::testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"}); }

  // A loupe-source on the remote machine, fed from the test's lines.
  ChildProcess RemoteSource(const std::string& name, std::vector<std::string> extra) {
    // The source's name is put in front of its options, as loupe-source gets it in each of these
    // tests.
    extra.insert(extra.begin(), name);
    return remote.Start(BinDir() / "loupe-source", extra, world.Root() / ("source-" + name), true);
  }
  // The capture name picks the .out and .err files. Two tools running in one test need different
  // names, or they would write to the same files.
  ChildProcess Tail(std::vector<std::string> args, const std::string& capture = "tail") {
    return ChildProcess::Start(BinDir() / "loupe-tail", args, world.Root() / capture);
  }
  std::string Out(const std::string& capture = "tail") { return ReadAll(world.Root() / (capture + ".out")); }
  std::string Err(const std::string& capture = "tail") { return ReadAll(world.Root() / (capture + ".err")); }

  kel::testing::PrivateWorld world;
  // This is built from world and must stay declared after it.
  kel::testing::RemoteWorld remote{world};
};

TEST_F(RemoteTailTest, ARemoteTailGetsTheItemsOfALocalTailInOrderByteForByte) {
  kel::testing::ScopedVariable tz("TZ", "UTC0");  // the near tail's times carry this zone's offset
  auto source = RemoteSource("App", {"--wait-readers", "2"});
  std::string input;
  for (int i = 0; i < 40; ++i) {
    input += "sev=" + std::to_string(i % 4) + " cat=" + std::to_string(i) + " code=" + std::to_string(1000 + i) +
             " item " + std::to_string(i) + " \xC3\xA9t\xC3\xA9, tab\there\n";
  }
  source.WriteStdin(input);
  auto far = Tail({"--wait-source", "10000", "--json", "--count", "40", "web3/App"}, "far");
  // The same tool on the source's own machine.
  auto near = remote.Start(BinDir() / "loupe-tail", {"--wait-source", "10000", "--json", "--count", "40", "App"},
                           world.Root() / "near");
  ASSERT_EQ(far.Wait(), 0) << Err("far");
  ASSERT_EQ(near.Wait(), 0) << Err("near");
  auto lines = Lines(Out("far"));
  ASSERT_EQ(lines.size(), 40u) << Out("far");
  for (int i = 0; i < 40; ++i) {
    EXPECT_NE(lines[i].find("\"description\":\"item " + std::to_string(i) + " "), std::string::npos) << lines[i];
  }
  // Only the time differs: the near tail knows the source's UTC offset, which the far one cannot.
  std::string nearOut = Out("near");
  const std::string offset = "+00:00\",\"date\":";
  for (std::size_t at; (at = nearOut.find(offset)) != std::string::npos;) nearOut.erase(at, 6);
  EXPECT_EQ(Out("far"), nearOut);
}

TEST_F(RemoteTailTest, SendReachesTheRemoteSourceAndPrintsItsReply) {
  auto source = RemoteSource("Ctl", {"--reply", "pong"});
  auto tail = Tail({"--wait-source", "10000", "--send", "7:ping", "web3/Ctl"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  EXPECT_EQ(Out(), "reply: pong\nresult: " + kel::DescribeHResult(S_OK) + "\n");
  // The source reads its standard input, so closing it lets the source end; the wait below relies
  // on that. Its output is read after it has exited, when the capture is complete.
  source.CloseStdin();
  EXPECT_EQ(source.Wait(), 0);
  EXPECT_NE(ReadAll(world.Root() / "source-Ctl.out").find("control request: 7:ping\n"), std::string::npos);
}

TEST_F(RemoteTailTest, ARemoteSourceThatIsNotRunningIsTheFileNotFoundLine) {
  // Without --wait-source the tail does not wait for a source to appear, so the missing pipe is
  // reported directly.
  auto tail = Tail({"web3/Missing"});
  EXPECT_EQ(tail.Wait(), 2);
  // The comparison is exact, so it also shows that no reason in parentheses follows, as one does
  // when ssh itself fails.
  EXPECT_EQ(Err(), "loupe-tail: cannot watch Missing: pipe \\\\web3\\pipe\\KelLoupe_Missing: " +
                       kel::DescribeHResult(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + "\n");
  EXPECT_EQ(Out(), "");
}

TEST_F(RemoteTailTest, AFailingSshIsBadNetPathWithSshsMessageOnScreenAndInTheErrorLog) {
  // KEL_SSH is read as a command with quoting, so the quotes keep a path with spaces in one piece
  // and --refuse stays a separate argument.
  kel::testing::ScopedVariable ssh("KEL_SSH", std::string("'") + KEL_STAND_IN_SSH + "' --refuse");
  const std::string said = "ssh: connect to host web3 port 22: Connection refused";
  auto tail = Tail({"web3/App"});
  EXPECT_EQ(tail.Wait(), 2);
  EXPECT_EQ(Err(), "loupe-tail: cannot watch App: pipe \\\\web3\\pipe\\KelLoupe_App: " +
                       kel::DescribeHResult(HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)) + " (ssh web3: " + said + ")\n");
  // The log belongs to the near world, where the tail runs, and holds the reason as a property of
  // the record.
  std::string log = ReadAll(world.ErrorLog());
  EXPECT_NE(log.find("{\"name\":\"Pipe Problem\",\"value\":\"ssh web3: " + said + "\"}"), std::string::npos) << log;
}

// What ssh says reaches the screen by the tools' one escaping, as any text from elsewhere does.
TEST_F(RemoteTailTest, WhatSshSaidIsShownByTheToolsOneRuleForATerminal) {
  kel::testing::ScopedVariable ssh("KEL_SSH", "sh -c 'printf \"bad\\033[31mred\\007\\302\\233 \\377\\n\" >&2; exit 255' sh");
  auto tail = Tail({"web3/App"});
  EXPECT_EQ(tail.Wait(), 2);
  EXPECT_NE(Err().find(" (ssh web3: bad\\x1B[31mred\\x07\\u009B \\xFF)\n"), std::string::npos) << Err();
}

// A session whose stream stops being the relay's frames ends the watch with that reason, not as though the
// source had closed its pipe.
TEST_F(RemoteTailTest, AStreamThatIsNotTheRelaysFramingIsSaidSo) {
  kel::testing::ScopedVariable ssh(
      "KEL_SSH", "sh -c 'printf \"R\\020\\000\\000\\000kel-pipe-relay 1Z\\001\\000\\000\\000x\"' sh");
  auto tail = Tail({"web3/App"});
  EXPECT_EQ(tail.Wait(), 3) << Err();
  EXPECT_NE(Err().find("loupe-tail: the stream of App ended: The stream from the remote machine was not "
                       "kel-pipe-relay's framing (" +
                       kel::DescribeHResult(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) + ")"),
            std::string::npos)
      << Err();
  EXPECT_EQ(Err().find("closed the data pipe"), std::string::npos) << Err();
}

// The ssh session dying under a source that is fine is a lost connection, not the source's end: the line
// names the host and what ssh said last, and so does the error log.
TEST_F(RemoteTailTest, ALostSessionIsTheConnectionEndingWithWhatSshSaidLast) {
  struct Case {
    std::string ssh;  // KEL_SSH; empty: the stand-in as the world sets it
    bool killSession;  // ssh and all it ran, or the far relay only
    bool shared;       // watched through the shared server, whose process runs the session
    std::string lastWords;  // what ssh said last, or how it ended
  } cases[] = {
      {"", true, false, "it was ended by signal 9"},
      {"", true, true, "it was ended by signal 9"},
      {std::string("sh -c '\"$0\" \"$@\"; echo \"Connection to web3 closed by remote host.\" >&2; exit 255' '") +
           KEL_STAND_IN_SSH + "'",
       false, false, "Connection to web3 closed by remote host."},
  };
  kel::testing::PrivateBus bus(world);
  bus.RegisterServer(BinDir() / "KelLoupeOutOfProcServer");
  for (const Case& c : cases) {
    std::optional<kel::testing::ScopedVariable> ssh;
    if (!c.ssh.empty()) ssh.emplace("KEL_SSH", c.ssh);
    fs::remove(world.ErrorLog());
    auto source = RemoteSource("App", {"--wait-readers", "1"});
    source.WriteStdin("before\n");
    const std::string capture = std::string(c.killSession ? "session-killed" : "relay-killed") + (c.shared ? "-shared" : "");
    auto Out = [&] { return ReadAll(world.Root() / (capture + ".out")); };
    auto Err = [&] { return ReadAll(world.Root() / (capture + ".err")); };
    std::vector<std::string> args{"--wait-source", "10000", "web3/App"};
    if (c.shared) args.insert(args.begin(), "--shared");
    auto tail = Tail(args, capture);
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return Out().find("before") != std::string::npos; })) << Err();
    std::vector<pid_t> relays = RelaysOf(remote.PipeDir());
    ASSERT_EQ(relays.size(), 1u);
    if (c.killSession) {
      ASSERT_EQ(::kill(-::getpgid(relays[0]), SIGKILL), 0);
    } else {
      ASSERT_EQ(::kill(relays[0], SIGKILL), 0);
    }
    EXPECT_EQ(tail.Wait(std::chrono::seconds(30)), 3) << Err();
    const std::string err = Err();
    EXPECT_NE(err.find("loupe-tail: the stream of App ended: The connection to web3 ended: ssh web3: "),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with(c.lastWords + " (" + kel::DescribeHResult(HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)) + ")\n"))
        << err;
    EXPECT_EQ(Err().find("closed the data pipe"), std::string::npos) << Err();
    if (!c.shared) {  // the monitor's record; the server tells its clients instead
      std::string log = ReadAll(world.ErrorLog());
      EXPECT_NE(log.find("{\"name\":\"Pipe Problem\",\"value\":\"ssh web3: "), std::string::npos) << log;
      EXPECT_NE(log.find(c.lastWords + "\"}"), std::string::npos) << log;
    }
    EXPECT_TRUE(source.Running());  // the source is fine
    source.CloseStdin();
    EXPECT_EQ(source.Wait(), 0);
  }
}

// The far shell's words are kept, and the fix is said beside them.
TEST_F(RemoteTailTest, ARelayNotOnTheFarPathIsSaidWithItsFix) {
  kel::testing::ScopedVariable relay("KEL_REMOTE_RELAY", "/nonexistent/kel-pipe-relay");
  auto tail = Tail({"web3/App"});
  EXPECT_EQ(tail.Wait(), 2);
  EXPECT_NE(Err().find(" (ssh web3: sh: 1: /nonexistent/kel-pipe-relay: not found; the relay is not on the PATH of a "
                       "non-interactive login on web3: KEL_REMOTE_RELAY names its command there"),
            std::string::npos)
      << Err();
}

TEST_F(RemoteTailTest, TheFarSideClosingEndsTheStreamWithTheEndOfStreamStatus) {
  auto source = RemoteSource("App", {"--wait-readers", "1"});
  source.WriteStdin("the only item\n");
  auto tail = Tail({"--wait-source", "10000", "web3/App"});
  // The item must have arrived before the source is closed, so that the end of the stream is
  // tested after a delivery and not in a race with it.
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return Out().find("the only item") != std::string::npos; })) << Err();
  source.CloseStdin();  // the source ends and closes its pipes; the relay ends with them
  ASSERT_EQ(source.Wait(), 0);
  EXPECT_EQ(tail.Wait(), 3) << Err();  // as for a local source
  EXPECT_NE(Err().find("The source closed the data pipe"), std::string::npos) << Err();
  auto lines = Lines(Out());
  // The end of the stream adds a line of its own to the output, so one item gives two lines.
  ASSERT_EQ(lines.size(), 2u) << Out();  // the item, then the status item
  EXPECT_TRUE(lines[0].ends_with("loupe-source: the only item")) << lines[0];
}

// --retry rides out an outage of the host as well as the source's own restart, trying again after a growing
// pause, and says why once.
TEST_F(RemoteTailTest, RetryRidesOutAnOutageOfTheRemoteHost) {
  auto first = RemoteSource("App", {"--wait-readers", "1"});
  first.WriteStdin("before\n");
  auto tail = Tail({"--wait-source", "10000", "--retry", "web3/App"});
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return Out().find("before") != std::string::npos; })) << Err();
  fs::path outage = remote.Root() / "unreachable";
  std::ofstream(outage).put('\n');
  first.CloseStdin();
  ASSERT_EQ(first.Wait(), 0);
  const std::string refused = "(ssh web3: ssh: connect to host web3 port 22: Connection refused); trying again";
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return Err().find(refused) != std::string::npos; })) << Err();
  auto second = RemoteSource("App", {"--wait-readers", "1"});
  second.WriteStdin("after\n");
  fs::remove(outage);
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return Out().find("after") != std::string::npos; },
                                      std::chrono::seconds(20))) << Err();
  ASSERT_EQ(::kill(tail.Pid(), SIGINT), 0);
  EXPECT_EQ(tail.Wait(), 130);
  std::string err = Err();
  EXPECT_EQ(err.find(refused), err.rfind(refused)) << err;  // said once, however many tries
}

// The shared out-of-process server opens the pipes in its own process, started by the bus with the world's
// environment: it reaches the remote source through the same pipe layer, and filters as the monitor does.
TEST_F(RemoteTailTest, TheSharedServerWatchesARemoteSourceTheSameWay) {
  kel::testing::PrivateBus bus(world);
  bus.RegisterServer(BinDir() / "KelLoupeOutOfProcServer");
  auto source = RemoteSource("App", {});
  auto tail = Tail({"--wait-source", "10000", "--shared", "--filter", "Sev=0-3;Code!=5", "--count", "2", "web3/App"});
  // The same four items again until the tail has its two: a subscription bound a moment after the pipe opened
  // (a loaded machine) still meets items, and what it meets must have passed the filter.
  ASSERT_TRUE(kel::testing::WaitUntil([&] {
    if (!tail.Running()) return true;
    source.WriteStdin("first\nsev=3 code=5 excluded\nsev=4 out of the range\nsecond\n");
    return false;
  }, std::chrono::seconds(30))) << Err();
  ASSERT_EQ(tail.Wait(), 0) << Err();
  auto lines = Lines(Out());
  ASSERT_EQ(lines.size(), 2u) << Out();
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.ends_with("loupe-source: first") || line.ends_with("loupe-source: second")) << line;
  }
  EXPECT_EQ(remote.SshCalls().size(), 1u);  // the server's own session
}

// The server's table holds server names upper-cased; ssh gets the name as the client wrote it, since ssh
// matches its Host aliases by case: the stand-in knows only "farbox".
TEST(RemoteSharedServer, HandsSshTheServerNameAsTheClientWroteIt) {
  kel::testing::PrivateWorld world;
  kel::testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  kel::testing::RemoteWorld remote(world, "--host farbox");
  kel::testing::PrivateBus bus(world);
  bus.RegisterServer(BinDir() / "KelLoupeOutOfProcServer");
  auto source = remote.Start(BinDir() / "loupe-source", {"App", "--wait-readers", "1", "--reply", "pong"},
                             world.Root() / "source", true);
  source.WriteStdin("first\n");
  auto tail = ChildProcess::Start(BinDir() / "loupe-tail", {"--wait-source", "10000", "--shared", "--count", "1",
                                                            "farbox/App"}, world.Root() / "tail");
  ASSERT_EQ(tail.Wait(std::chrono::seconds(30)), 0) << ReadAll(world.Root() / "tail.err");
  EXPECT_TRUE(ReadAll(world.Root() / "tail.out").ends_with("loupe-source: first\n")) << ReadAll(world.Root() / "tail.out");
  auto send = ChildProcess::Start(BinDir() / "loupe-tail", {"--shared", "--send", "7:ping", "farbox/App"},
                                  world.Root() / "send");
  ASSERT_EQ(send.Wait(std::chrono::seconds(30)), 0) << ReadAll(world.Root() / "send.err");
  EXPECT_EQ(ReadAll(world.Root() / "send.out"), "reply: pong\nresult: " + kel::DescribeHResult(S_OK) + "\n");
  auto calls = remote.SshCalls();
  EXPECT_EQ(calls.size(), 3u);  // the two tails' pipes, and the command
  for (const auto& call : calls) EXPECT_EQ(std::find(call.begin(), call.end(), "FARBOX"), call.end());
}

// What ssh said reaches the client's line and the server's record, as on the in-process road.
TEST(RemoteSharedServer, AFailingSshIsBadNetPathWithSshsMessageOnTheClientsLineAndInTheServersRecord) {
  kel::testing::PrivateWorld world;
  kel::testing::RegisterKitComponents();
  kel::testing::RemoteWorld remote(world, "--refuse");
  kel::testing::PrivateBus bus(world);  // the server it starts runs ssh with this environment
  bus.RegisterServer(BinDir() / "KelLoupeOutOfProcServer");
  const std::string said = "ssh: connect to host web3 port 22: Connection refused";
  auto tail = ChildProcess::Start(BinDir() / "loupe-tail", {"--shared", "web3/App"}, world.Root() / "tail");
  EXPECT_EQ(tail.Wait(std::chrono::seconds(30)), 2);
  EXPECT_EQ(ReadAll(world.Root() / "tail.err"),
            "loupe-tail: cannot watch App: pipe \\\\web3\\pipe\\KelLoupe_App: " +
                kel::DescribeHResult(HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)) + " (ssh web3: " + said + ")\n");
  std::string log = ReadAll(world.ErrorLog());
  EXPECT_NE(log.find("{\"name\":\"Pipe Problem\",\"value\":\"ssh web3: " + said + "\"}"), std::string::npos) << log;
}

}  // namespace
