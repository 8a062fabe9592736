// Pipes on another computer through the pipe layer: the stand-in for ssh runs kel-pipe-relay in a second
// world, where the test serves the pipes.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "platform/com/HResult.h"
#include "platform/testing/BlockedCall.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/RelayFrame.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"
#include "tools/kel-pipe-relay/RemoteWorld.h"

namespace {

using namespace std::chrono_literals;
using kel::testing::ChildProcess;

// The same pipe under two names: the client reaches it through the host web3, while the server in
// the second world creates it as local.
constexpr const char16_t* kRemoteData = u"\\\\web3\\pipe\\KelLoupe_App";
constexpr const char16_t* kServedData = u"\\\\.\\pipe\\KelLoupe_App";

using kel::testing::ReadAll;

HANDLE OpenRemote(const char16_t* path, DWORD access = GENERIC_READ) {
  return CreateFileW(path, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// True only when the whole message went out. An empty message counts as sent, with n at 0.
bool Send(HANDLE pipe, const std::string& message) {
  DWORD n = 0;
  return WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &n, nullptr) && n == message.size();
}

// remote is built from world, so it must be declared after it; it is also destroyed first.
class RemotePipeTest : public ::testing::Test {
 protected:
  kel::testing::PrivateWorld world;
  kel::testing::RemoteWorld remote{world};
};

// Each case is one message sent and one read, in the same order on both sides, so a read that took
// too little or too much would also upset the cases after it.
TEST_F(RemotePipeTest, ReadsOneWholeMessagePerReadThenTheEnd) {
  HANDLE server = remote.Serve(kServedData);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::string longMessage(3000, 'x');
  struct Case {
    std::string sent;
    DWORD buffer;
    DWORD expectedError;  // ERROR_SUCCESS: the read succeeds
    std::string received;
  } cases[] = {
      {"first", 100, ERROR_SUCCESS, "first"},
      {"", 100, ERROR_SUCCESS, ""},  // a zero-length message, not the end
      {longMessage, 1000, ERROR_MORE_DATA, longMessage.substr(0, 1000)},
      {std::string("zero\0inside", 11), 100, ERROR_SUCCESS, std::string("zero\0inside", 11)},
      {std::string(kel::win::kMaxRelayMessage, 'm'), 70000, ERROR_SUCCESS, std::string(kel::win::kMaxRelayMessage, 'm')},
  };
  // Served on a thread of its own because ConnectNamedPipe waits for the client that this thread
  // opens next. The lambda refers to cases and server, so get() has to come before they go.
  auto serving = std::async(std::launch::async, [&] {
    if (!ConnectNamedPipe(server, nullptr)) return false;
    for (const Case& c : cases) {
      if (!Send(server, c.sent)) return false;
    }
    return static_cast<bool>(CloseHandle(server));  // the far side ends the stream
  });

  HANDLE client = OpenRemote(kRemoteData);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  // As large as the largest read among the cases, since c.buffer is passed as the size of this
  // storage.
  std::string buffer(70000, '\0');
  for (const Case& c : cases) {
    DWORD n = 0;
    // The 3000-byte message against a 1000-byte buffer fails with ERROR_MORE_DATA yet sets n to
    // 1000. The other 2000 bytes are not offered again: the next read must give the next case's
    // message.
    BOOL ok = ReadFile(client, buffer.data(), c.buffer, &n, nullptr);
    EXPECT_EQ(ok ? ERROR_SUCCESS : GetLastError(), c.expectedError) << c.sent.size();
    EXPECT_EQ(buffer.substr(0, n), c.received);
  }
  // Once this returns, the server has sent every message and closed its handle, so the read that
  // follows can only meet the end. That is how the end differs from the empty message above, which
  // was a successful read of 0 bytes.
  EXPECT_TRUE(serving.get());
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(client, buffer.data(), 100, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(n, 0u);
  CloseHandle(client);

  auto calls = remote.SshCalls();
  // One open is one ssh session, however many messages it carried. BatchMode=yes keeps ssh from
  // asking for a password, and the pipe name arrives in quotes because the far shell parses the
  // command.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-T", "-o", "BatchMode=yes", "web3",
                                                (kel::testing::BinDir() / "kel-pipe-relay").string(),
                                                "'KelLoupe_App'"}));
}

// The greeting, one message "ok", then a frame of no kind the relay sends.
constexpr const char* kSshBreakingTheFraming =
    "sh -c 'printf \"R\\020\\000\\000\\000kel-pipe-relay 1M\\002\\000\\000\\000okZ\\001\\000\\000\\000x\"' sh";

// A stream that stops being the relay's frames is not an end the far side chose: the reads say so, after the
// messages that came whole before it.
TEST_F(RemotePipeTest, AStreamThatIsNotTheRelaysFramingIsInvalidDataNotTheEnd) {
  // A shell takes the place of ssh and prints fixed bytes. Each frame is a letter, a four-byte
  // length with the low byte first, and the body: octal 020 is 16, the length of "kel-pipe-relay
  // 1". The frame with the unknown letter Z has a proper length, so only its kind is wrong.
  kel::testing::ScopedVariable ssh("KEL_SSH", kSshBreakingTheFraming);
  HANDLE client = OpenRemote(kRemoteData);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  char buffer[100];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &n, nullptr)) << GetLastError();
  EXPECT_EQ(std::string(buffer, n), "ok");
  // Read twice, because the error has to stay: a second read must not turn into an ordinary end of
  // the pipe.
  for (int again = 0; again < 2; ++again) {
    EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
  CloseHandle(client);
}

TEST_F(RemotePipeTest, ReadPipeMessagesTakesWhatArrivedAndReportsTheEndAfterIt) {
  HANDLE server = remote.Serve(kServedData);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::vector<std::string> sent;
  // Numbers 0, 7, 14 up to 196 get 40 plus signs, which makes 29 messages of at least 49 bytes.
  // The others have at most 11, as in "message 199", and fit a 32-byte slot.
  for (int i = 0; i < 200; ++i) sent.push_back("message " + std::to_string(i) + std::string(i % 7 == 0 ? 40 : 0, '+'));
  auto serving = std::async(std::launch::async, [&] {
    if (!ConnectNamedPipe(server, nullptr)) return false;
    for (const std::string& m : sent) {
      if (!Send(server, m)) return false;
    }
    return static_cast<bool>(CloseHandle(server));
  });
  HANDLE client = OpenRemote(kRemoteData);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  // Also means that all 200 messages can be sent while the client has yet to read one.
  ASSERT_TRUE(serving.get());  // everything is on its way before the first batch is taken

  std::vector<std::string> received;
  std::size_t truncated = 0, batches = 0;
  char storage[16][32];
  for (;;) {
    kel::win::PipeMessage slots[16];
    // Filled anew for each call, because size goes in as the room in the slot and comes back as
    // the length of the message.
    for (int i = 0; i < 16; ++i) slots[i] = {storage[i], sizeof storage[i]};
    std::size_t count = 0;
    // Messages and the end do not come in one call: a batch that holds messages succeeds, and the
    // failure after it has a count of 0.
    if (!kel::win::ReadPipeMessages(client, slots, &count)) {
      EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
      EXPECT_EQ(count, 0u);
      break;
    }
    ASSERT_GT(count, 0u);
    ++batches;
    for (std::size_t i = 0; i < count; ++i) {
      received.emplace_back(static_cast<char*>(slots[i].data), slots[i].size);
      truncated += slots[i].truncated;
    }
  }
  ASSERT_EQ(received.size(), sent.size());
  // A message that was too long keeps its first 32 bytes, and its rest does not show up as a
  // message of its own.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i], sent[i].substr(0, 32)) << i;
  EXPECT_EQ(truncated, 29u);  // every seventh was longer than its slot
  // Fewer calls than messages proves that at least one call took several.
  EXPECT_LT(batches, sent.size());
  CloseHandle(client);
}

TEST_F(RemotePipeTest, CloseHandleOnAnotherThreadEndsAPendingReadAndReleasesTheFarSide) {
  HANDLE server = remote.Serve(kServedData);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Waits in the background until the relay has connected; the test goes on only after get(), so
  // the read below is closed under an established connection.
  auto connected = std::async(std::launch::async, [&] { return ConnectNamedPipe(server, nullptr); });
  HANDLE client = OpenRemote(kRemoteData);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(connected.get());

  // The read must end with ERROR_OPERATION_ABORTED, which tells a close on the near side from
  // ERROR_BROKEN_PIPE, the far side's end.
  auto [ok, error] = kel::testing::ReadEndedByClose(client);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);

  // The relay ends with its session, so the server sees its reader go.
  char buffer[8];
  DWORD read = 0;
  // The client sent nothing, so this read can end only by the relay's going; were the relay left
  // running, it would wait.
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(server);
}

TEST_F(RemotePipeTest, CallNamedPipeIsOneExchangeWithTheFarSide) {
  HANDLE server = remote.Serve(u"\\\\.\\pipe\\KelLoupeCtl_App");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto answering = std::async(std::launch::async, [&] {
    std::string requests;
    // One server instance answers two clients in turn: DisconnectNamedPipe frees it for the next
    // ConnectNamedPipe. Leaving the loop early shows up as a request missing from the string
    // returned.
    for (std::string reply : {"pong", "a reply longer than the buffer"}) {
      if (!ConnectNamedPipe(server, nullptr)) break;
      char buffer[256];
      DWORD n = 0;
      if (!ReadFile(server, buffer, sizeof buffer, &n, nullptr)) break;
      requests.append(buffer, n).push_back('|');
      Send(server, reply);
      DisconnectNamedPipe(server);
    }
    return requests;
  });
  char reply[16] = {};
  DWORD n = 0;
  ASSERT_TRUE(CallNamedPipeW(u"\\\\web3\\pipe\\KelLoupeCtl_App", const_cast<char*>("ping"), 4, reply, sizeof reply,
                             &n, NMPWAIT_NOWAIT))
      << GetLastError();
  EXPECT_EQ(std::string(reply, n), "pong");
  // Passes only 8 as the size of the reply buffer. The call fails with ERROR_MORE_DATA but still
  // delivers the first 8 bytes, "a reply " with its trailing space.
  EXPECT_FALSE(CallNamedPipeW(u"\\\\web3\\pipe\\KelLoupeCtl_App", const_cast<char*>("again"), 5, reply, 8, &n,
                              NMPWAIT_NOWAIT));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(std::string(reply, n), "a reply ");
  // Both requests arrived whole, the second one too, although its reply did not fit.
  EXPECT_EQ(answering.get(), "ping|again|");
  // Each call opens a session of its own; none is kept for the next one.
  EXPECT_EQ(remote.SshCalls().size(), 2u);
  CloseHandle(server);
}

// An empty problemPart demands that DescribePipeProblem returns nothing: for a pipe that is simply
// not there, the error number says enough.
TEST_F(RemotePipeTest, OpenFailuresKeepThePipeLayersNumbersAndSayWhy) {
  struct Case {
    const char16_t* path;
    DWORD error;
    std::string problemPart;  // in DescribePipeProblem; empty: it says nothing
  } cases[] = {
      {u"\\\\web3\\pipe\\KelLoupe_Missing", ERROR_FILE_NOT_FOUND, ""},
      {u"\\\\web3\\pipe\\Other", ERROR_ACCESS_DENIED, "on web3: \"Other\" is not one of the kit's pipes"},
      {u"\\\\web3\\pipe\\KelLoupe_", ERROR_ACCESS_DENIED, "is not one of the kit's pipes"},
      // Quoted for the far side's shell: the name reaches the relay whole and runs nothing.
      {u"\\\\web3\\pipe\\KelLoupe_a'b;touch pwned", ERROR_FILE_NOT_FOUND, ""},
      {u"\\\\-oProxyCommand=false\\pipe\\KelLoupe_App", ERROR_INVALID_NAME, "cannot be handed to ssh as a host name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenRemote(c.path), INVALID_HANDLE_VALUE);
    // Taken at once, since later calls may set another last error, and then handed to
    // DescribePipeProblem, which needs it to match.
    DWORD error = GetLastError();
    EXPECT_EQ(error, c.error) << kel::ToUtf8(c.path);
    std::string problem = kel::win::DescribePipeProblem(c.path, error);
    if (c.problemPart.empty()) EXPECT_EQ(problem, "") << kel::ToUtf8(c.path);
    else EXPECT_NE(problem.find(c.problemPart), std::string::npos) << problem;
  }
  // Five cases, four sessions: even the names the relay refuses cost a session, because the
  // refusal comes from the far side.
  EXPECT_EQ(remote.SshCalls().size(), 4u);  // the option-like host never reached ssh
  // Had a shell run the touch in the pipe name, the file would be looked for in the remote world's
  // root and in the test's own folder.
  EXPECT_FALSE(std::filesystem::exists(remote.Root() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(RemotePipeTest, AFailingSshIsBadNetPathWithWhatSshSaid) {
  struct Case {
    std::string ssh;  // KEL_SSH
    std::string said;
  } cases[] = {
      {std::string("'") + KEL_STAND_IN_SSH + "' --refuse", "ssh web3: ssh: connect to host web3 port 22: Connection refused"},
      {"/nonexistent/ssh -v", "cannot run /nonexistent/ssh: No such file or directory"},
      {"sh -c 'exit 255' sh", "ssh web3: it exited with status 255 without a word"},
      // What ssh passes on from the far side is handed on as it came, its lines joined; the tools make it
      // safe for a terminal by their one rule.
      {"sh -c 'printf \"bad\\033[31mred\\r\\nline two\\n\" >&2; exit 255' sh", "ssh web3: bad\x1b[31mred; line two"},
      {"'unterminated", "KEL_SSH ('unterminated) cannot be read as a command: its ' quote is not closed"},
      // A login script's chatter where the relay should answer.
      {"sh -c 'echo Welcome to web3' sh", "ssh web3 reached something other than kel-pipe-relay"},
  };
  for (const Case& c : cases) {
    // Lives for one round, so each case opens the pipe with its own KEL_SSH.
    kel::testing::ScopedVariable ssh("KEL_SSH", c.ssh);
    EXPECT_EQ(OpenRemote(kRemoteData), INVALID_HANDLE_VALUE);
    DWORD error = GetLastError();
    EXPECT_EQ(error, ERROR_BAD_NETPATH) << c.ssh;
    std::string problem = kel::win::DescribePipeProblem(kRemoteData, error);
    // Only the beginning is compared, which leaves room for words added after what ssh said.
    EXPECT_TRUE(problem.starts_with(c.said)) << c.ssh << ": " << problem;
    EXPECT_EQ(kel::win::DescribePipeProblem(kRemoteData, ERROR_FILE_NOT_FOUND), "");  // tied to its error
  }
}

// Runs the relay directly, without ssh. The names are near misses: a bare prefix, other letter
// case, a path in front of a good name, and an extra letter before the underscore.
TEST_F(RemotePipeTest, TheRelayRefusesNamesThatAreNotTheKitsPipes) {
  for (std::string name : {"Other", "KelLoupe_", "kelloupectl", "../KelLoupe_App", "KelLoupeX_App"}) {
    auto relay = remote.Start(kel::testing::BinDir() / "kel-pipe-relay", {name}, world.Root() / "relay");
    EXPECT_EQ(relay.Wait(), 2) << name;
    std::string out = ReadAll(world.Root() / "relay.out");
    kel::win::FrameParser parser;
    // The refusal travels to the near side as a frame on standard output. It must be the first
    // frame, where a relay that opened its pipe would send its greeting, and Empty below shows
    // that nothing follows it.
    parser.Feed(out.data(), out.size());
    kel::win::FrameKind kind{};
    std::string_view body;
    ASSERT_EQ(parser.Next(&kind, &body), kel::win::FrameParser::Status::Frame) << name;
    DWORD error = 0;
    std::string text;
    EXPECT_EQ(kind, kel::win::FrameKind::Error);
    ASSERT_TRUE(kel::win::ParseErrorBody(body, &error, &text));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED) << name;
    EXPECT_EQ(text, "\"" + name + "\" is not one of the kit's pipes (KelLoupe_SOURCE or KelLoupeCtl_SOURCE)");
    EXPECT_TRUE(parser.Empty());
    // The same sentence goes to standard error for a person, behind the program's name.
    EXPECT_EQ(ReadAll(world.Root() / "relay.err"), "kel-pipe-relay: " + text + "\n");
  }
  // The refusals come before the relay touches the pipe folder, so even the folder was not made.
  EXPECT_FALSE(std::filesystem::exists(remote.PipeDir()));  // it touched nothing
}

// What the relay says for a person names the error in words, and a name from the far command line cannot
// steer the terminal it is read on.
TEST_F(RemotePipeTest, TheRelaysMessagesHaveWordsAndAreSafeForATerminal) {
  auto missing = remote.Start(kel::testing::BinDir() / "kel-pipe-relay", {"KelLoupe_Missing"}, world.Root() / "missing");
  EXPECT_EQ(missing.Wait(), 2);
  EXPECT_TRUE(ReadAll(world.Root() / "missing.err")
                  .starts_with("kel-pipe-relay: cannot open \\\\.\\pipe\\KelLoupe_Missing (" +
                               kel::DescribeHResult(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + ")"))
      << ReadAll(world.Root() / "missing.err");
  // The name holds a line break and an escape character that starts a clear-screen sequence. Both
  // must come out as visible text, \n and \x1B, while the harmless "[2J" stays as it is.
  auto odd = remote.Start(kel::testing::BinDir() / "kel-pipe-relay", {"Other\n\x1b[2J"}, world.Root() / "odd");
  EXPECT_EQ(odd.Wait(), 2);
  EXPECT_EQ(ReadAll(world.Root() / "odd.err"),
            "kel-pipe-relay: \"Other\\n\\x1B[2J\" is not one of the kit's pipes (KelLoupe_SOURCE or KelLoupeCtl_SOURCE)\n");
}

}  // namespace
