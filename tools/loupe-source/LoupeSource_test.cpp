// loupe-source as a program, watched through raw pipe connections.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "platform/com/MemoryStream.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/PipeConnection.h"

namespace kel::tools {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

// Waits up to ten seconds for one message. Null stands both for a wait that ran out and for a read
// that failed, as on a pipe that has ended, so tests use a null result as the end of the stream.
std::optional<Bytes> ReadMessage(win::PipeConnection& c) {
  pollfd fd{c.Fd(), POLLIN, 0};
  if (::poll(&fd, 1, 10000) <= 0) return std::nullopt;
  // A data-pipe message is at most 1024 bytes, so one read of this size takes a whole one.
  Bytes buffer(1024);
  std::size_t received = 0;
  if (c.Read(buffer.data(), buffer.size(), &received, win::Flow::NoWait) != ERROR_SUCCESS) return std::nullopt;
  buffer.resize(received);
  return buffer;
}

// Rebuilds the item from its wire form: the 16 bytes of its class id, then the stream that Load
// reads. The checks are EXPECT because gtest's ASSERT macros only work in functions that return
// void.
ComPtr<logitem::CoKelLoupeLogItem> ItemOf(const Bytes& message) {
  EXPECT_GT(message.size(), 16u);
  EXPECT_EQ(std::memcmp(message.data(), &CLSID_KelLoupeLogItem, 16), 0);
  ComPtr<IStream> stream;
  EXPECT_EQ(com::CreateMemoryStream(message.data() + 16, message.size() - 16, stream.Put()), S_OK);
  ComPtr<logitem::CoKelLoupeLogItem> item;
  EXPECT_EQ(com::MakeObject(&item), S_OK);
  EXPECT_EQ(item->Load(stream.get()), S_OK);
  return item;
}

std::string Parent(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

using kel::testing::ReadAll;

class LoupeSourceProgram : public ::testing::Test {
 protected:
  // All children of a test write to the same capture files, source.out and source.err, so a test
  // that starts several reads each one's output before starting the next.
  testing::ChildProcess Start(const std::vector<std::string>& args, bool pipeStdin = false) {
    return testing::ChildProcess::Start(testing::BinDir() / "loupe-source", args, world.Root() / "source", pipeStdin);
  }
  // Retries because the child may not have made its pipe yet. If it never does, the check fails
  // and the caller gets a closed connection.
  win::PipeConnection Connect(const std::u16string& pipe) {
    win::PipeConnection c;
    EXPECT_TRUE(testing::WaitUntil([&] {
      c = win::PipeConnection::Connect(pipe);
      return c.IsOpen();
    }));
    return c;
  }
  std::string Out() { return ReadAll(world.Root() / "source.out"); }

  testing::PrivateWorld world;
};

TEST_F(LoupeSourceProgram, DemoStreamArrivesInOrderWithVariedContent) {
  // Without --wait-readers the demo's clock would start at once, and items falling due before the
  // connection would pass unpublished, so the first Seq seen might not be 0.
  auto child = Start({"Demo", "--demo", "20000", "--count", "300", "--wait-readers", "1"});
  auto reader = Connect(u"\\\\.\\pipe\\KelLoupe_Demo");
  std::set<SHORT> severities, categories;
  for (LONG n = 0; n < 300; ++n) {
    auto m = ReadMessage(reader);
    ASSERT_TRUE(m) << n;
    auto item = ItemOf(*m);
    ComPtr<IKelLoupeLogParam> seq;
    ASSERT_EQ(item->Params().get_Item(0, seq.Put()), S_OK);
    Variant v;
    ASSERT_EQ(seq->get_Value(&v), S_OK);
    // Seq equals the loop counter only if nothing was lost, repeated or reordered since item 0.
    ASSERT_EQ(v.lVal, n);
    SHORT s = 0, c = 0;
    item->get_Severity(&s);
    item->get_Category(&c);
    severities.insert(s);
    categories.insert(c);
    Bstr server;
    item->get_Server(server.Put());
    EXPECT_TRUE(server.IsNull()) << "left for the out-of-process monitor to fill";
  }
  EXPECT_EQ(severities.size(), 4u);
  EXPECT_GE(categories.size(), 3u);
  EXPECT_FALSE(ReadMessage(reader)) << "the pipe ends after --count items";
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(LoupeSourceProgram, AnswersControlRequestsAndPrintsThem) {
  // With no --demo the source reads standard input, so the open, silent pipe keeps it running
  // until CloseStdin gives it the end of input.
  auto child = Start({"Ctl", "--reply", "pong"}, true);
  // Each exchange makes its own connection for one request and one reply.
  auto exchange = [&](std::string_view request) {
    auto c = Connect(u"\\\\.\\pipe\\KelLoupeCtl_Ctl");
    EXPECT_EQ(c.Write(request.data(), request.size()), ERROR_SUCCESS);
    auto reply = ReadMessage(c);
    return reply ? std::string(reply->begin(), reply->end()) : std::string("<none>");
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the written \0 in the view, so 7 bytes go out here, terminator included.
  // Converting a plain literal to a string_view would stop before it. The reply is compared whole
  // and has no terminator.
  EXPECT_EQ(exchange("7:ping\0"sv), "0:pong");
  EXPECT_EQ(exchange("7: ping\0"sv), "0:pong");
  EXPECT_EQ(exchange("garbage\0"sv), "-2147024809:malformed request: no colon after the command number");
  EXPECT_EQ(exchange("-3:(null)\0"sv), "0:pong");
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  std::string out = Out();
  // The three lines must be adjacent: the malformed request, sent between the second and the
  // third, is answered without reaching the handler that prints. The blank in "7: ping" is gone by
  // then too.
  EXPECT_NE(out.find("control request: 7:ping\ncontrol request: 7:ping\ncontrol request: -3:(null)\n"),
            std::string::npos)
      << out;
}

TEST_F(LoupeSourceProgram, PublishesOneItemPerInputLine) {
  auto child = Start({"Lines", "--wait-readers", "1"}, true);
  auto reader = Connect(u"\\\\.\\pipe\\KelLoupe_Lines");
  // Four lines make two items: the empty line is passed over silently, "sev=x" is refused for
  // having no number, and the last line loses its carriage return before it is parsed.
  child.WriteStdin("sev=3 cat=2 code=-9 disk full\n\nsev=x skipped\nplain text\r\n");
  auto first = ReadMessage(reader);
  auto second = ReadMessage(reader);
  ASSERT_TRUE(first && second);
  auto a = ItemOf(*first);
  SHORT s = 0, c = 0, code = 0;
  a->get_Severity(&s);
  a->get_Category(&c);
  a->get_Code(&code);
  EXPECT_EQ(s, 3);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(code, -9);
  Bstr text, source;
  a->get_Description(text.Put());
  a->get_Source(source.Put());
  EXPECT_EQ(text.View(), u"disk full");
  EXPECT_EQ(source.View(), u"Lines");
  ItemOf(*second)->get_Description(text.Put());
  EXPECT_EQ(text.View(), u"plain text");
  child.CloseStdin();
  EXPECT_FALSE(ReadMessage(reader));
  EXPECT_EQ(child.Wait(), 0);
}

// Items nobody would read are not made: a demo at a rate no machine keeps up with, and no reader, spends no
// core on them (it would have published all ten million).
TEST_F(LoupeSourceProgram, ADemoWithNoReaderPublishesNothing) {
  // Ten million items at 1e8 a second fall due within 0.1 s, so the run is short although the
  // source only looks for a reader every 10 ms. The number passed over is capped at --count, which
  // makes the total below exact.
  auto child = Start({"Idle", "--demo", "1e8", "--count", "10000000"});
  EXPECT_EQ(child.Wait(), 0);
  std::string err = ReadAll(world.Root() / "source.err");
  EXPECT_NE(err.find("loupe-source: published 0 items; skipped for slow readers 0; readers dropped 0, refused 0; "
                     "10000000 demo items fell due with no reader\n"),
            std::string::npos)
      << err;
}

// Also at a rate no machine can keep up with, where the demo never runs out of due items.
TEST_F(LoupeSourceProgram, CtrlCEndsItCleanly) {
  // At 100 a second the source mostly sleeps between items when the signal comes. At 2e8 it is
  // always behind, and sees the signal only because it checks after every batch of 256 items.
  for (const char* rate : {"100", "2e8"}) {
    SCOPED_TRACE(rate);
    auto child = Start({"Forever", "--demo", rate});
    auto reader = Connect(u"\\\\.\\pipe\\KelLoupe_Forever");
    // A first item shows that the source is past its start-up, where it sets up its signal
    // handling, before the signal is sent.
    ASSERT_TRUE(ReadMessage(reader));
    ::kill(child.Pid(), SIGINT);
    // Read on while it ends: a source whose reader is behind at the stop waits a while for it to catch up.
    std::thread drain([&] {
      while (ReadMessage(reader)) {
      }
    });
    // The wait comes before the join so that the drain thread is still reading while the source
    // ends. 130 is the exit status for Ctrl-C.
    EXPECT_EQ(child.Wait(), 130);
    drain.join();
    EXPECT_FALSE(win::PipeConnection::Connect(u"\\\\.\\pipe\\KelLoupe_Forever").IsOpen());
  }
}

TEST_F(LoupeSourceProgram, OverflowPolicyDecidesWhatAReaderThatStallsGets) {
  constexpr LONG kItems = 20000;
  for (std::string policy : {"skip", "drop"}) {
    SCOPED_TRACE(policy);
    // 20000 items at a million a second are due within 20 ms, and a queue of 4 overflows long
    // before that while the reader takes nothing.
    auto child = Start({"Ov", "--demo", "1000000", "--count", std::to_string(kItems), "--queue", "4", "--wait-readers",
                        "1", "--overflow", policy});
    auto reader = Connect(u"\\\\.\\pipe\\KelLoupe_Ov");
    // The reader stalls until the source has published everything and is ending (its control pipe is gone).
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto c = win::PipeConnection::Connect(u"\\\\.\\pipe\\KelLoupeCtl_Ov");
      if (!c.IsOpen()) return true;
      // The 8 bytes are the 7 characters and the literal's terminator. Reading the reply completes
      // this probe before the next one connects.
      c.Write("1:probe", 8);
      ReadMessage(c);
      return false;
    }));
    LONG received = 0;
    LONG skipped = 0;
    // The Seq the next ordinary item must have.
    LONG next = 0;
    while (auto m = ReadMessage(reader)) {
      auto item = ItemOf(*m);
      LONG code32 = 0;
      item->get_Code32(&code32);
      ComPtr<IKelLoupeLogParam> first;
      ASSERT_EQ(item->Params().get_Item(0, first.Put()), S_OK);
      Variant v;
      ASSERT_EQ(first->get_Value(&v), S_OK);
      // An item with this code is the notice of a gap, and its first parameter is the number of
      // items skipped. After items 0 to 9 and a notice of 40, the next ordinary item must be 50.
      if (code32 == static_cast<LONG>(0x40047004u)) {
        skipped += v.lVal;
        next += v.lVal;
      } else {
        // Holds for both policies: a reader that is dropped still gets an unbroken run from 0 up
        // to where it was cut off.
        ASSERT_EQ(v.lVal, next++);
        ++received;
      }
    }
    if (policy == "skip") {
      EXPECT_GT(skipped, 0);
      EXPECT_EQ(received + skipped, kItems) << "every item is received or counted, the last ones at the end";
    } else {
      EXPECT_EQ(skipped, 0);
      EXPECT_LT(received, kItems);
    }
    EXPECT_EQ(child.Wait(), 0);
  }
}

TEST_F(LoupeSourceProgram, RefusesBadArgumentsSayingWhy) {
  // Exit 2 is a command line refused while parsing; exit 1 is a name that parses but cannot be
  // served. The 250-character name is of the second kind: "KelLoupeCtl_" adds 12, which makes 262
  // even before the pipe prefix.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string why;
  } cases[] = {
      {{}, 2, "loupe-source: a source name is needed\n"},
      {{"A", "--demo", "x"}, 2, "loupe-source: --demo needs a rate above 0\n"},
      {{"A", "--bogus"}, 2, "loupe-source: unknown option --bogus\n"},
      {{"A", "--overflow", "wait"}, 2, "loupe-source: --overflow needs skip or drop\n"},
      {{"A", "B"}, 2, "loupe-source: one source name only\n"},
      // No monitor could name these: "x/y" is the source y of the server x.
      {{"x/y"}, 2, "loupe-source: a source name cannot hold '/', '\\' or ',': x/y\n"},
      {{"a,b"}, 2, "loupe-source: a source name cannot hold '/', '\\' or ',': a,b\n"},
      {{"A", "--wait-readers", "5", "--max-readers", "2"}, 2,
       "loupe-source: --wait-readers 5 can never be reached with --max-readers 2\n"},
      {{std::string(250, 'n')}, 1,
       "loupe-source: cannot serve " + std::string(250, 'n') +
           ": the name makes a control pipe name longer than 259 characters\n"},
  };
  for (const Case& c : cases) {
    auto child = Start(c.args);
    EXPECT_EQ(child.Wait(), c.exit) << c.why;
    // Only the start is compared, since more text may follow the reason.
    EXPECT_TRUE(ReadAll(world.Root() / "source.err").starts_with(c.why)) << ReadAll(world.Root() / "source.err");
  }
  auto help = Start({"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_TRUE(Out().starts_with("usage: loupe-source NAME")) << Out();
}

// What is wrong with the pipe folder, or who holds the name, and what to do about it.
TEST_F(LoupeSourceProgram, ServingProblemsNameTheFolderTheCauseAndTheFix) {
  // The open standard input keeps this source alive, holding the name, while the others try.
  auto first = Start({"Taken"}, true);
  auto control = Connect(u"\\\\.\\pipe\\KelLoupeCtl_Taken");  // holds the name now: it is bound first
  // Its own line is written before the others share its capture file, where it would outlast a shorter one.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return ReadAll(world.Root() / "source.err").find("serving") != std::string::npos; }));
  std::string open = (world.Root() / "open").string();
  std::filesystem::create_directory(open);
  // Set explicitly because the umask decides the mode a new folder gets.
  std::filesystem::permissions(open, std::filesystem::perms(0755));
  // Two levels are absent, so the parent of the pipe folder does not exist either.
  std::string missing = (world.Root() / "missing" / "pipes").string();
  struct Case {
    std::string pipeDir, name, why;
  } cases[] = {
      {world.PipeDir().string(), "taken",
       "the pipe \\\\.\\pipe\\KelLoupeCtl_taken is already being served by process " + std::to_string(first.Pid()) +
           " (loupe-source) (pipe names ignore case)"},
      {open, "A", "the pipe folder " + open + " is open to others (mode 0755); make it private with chmod 700 " + open},
      {missing, "A",
       "the pipe folder " + missing + " cannot be made: its parent " + Parent(missing) +
           " does not exist; create it, or set KEL_PIPE_DIR to a folder of your own"},
  };
  for (const Case& c : cases) {
    ::setenv("KEL_PIPE_DIR", c.pipeDir.c_str(), 1);
    auto child = Start({c.name});
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(ReadAll(world.Root() / "source.err"), "loupe-source: cannot serve " + c.name + ": " + c.why + "\n");
  }
  // The default folder under a runtime folder that does not exist.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied because later changes to the environment may invalidate the pointer getenv returned.
  // The pointer is then only tested for null.
  std::string savedRuntime = runtime ? runtime : "";
  std::string gone = (world.Root() / "no-runtime").string();
  ::unsetenv("KEL_PIPE_DIR");
  ::setenv("XDG_RUNTIME_DIR", gone.c_str(), 1);
  auto child = Start({"A"});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(ReadAll(world.Root() / "source.err"),
            "loupe-source: cannot serve A: the pipe folder " + gone + "/kel-pipes cannot be made: its parent " + gone +
                " does not exist (XDG_RUNTIME_DIR names it); create it, or set KEL_PIPE_DIR to a folder of your own\n");
  // A variable that was unset is unset again, not left empty.
  if (runtime) {
    ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ::setenv("KEL_PIPE_DIR", world.PipeDir().c_str(), 1);
}

TEST_F(LoupeSourceProgram, OverLongLinesAreSkippedWithOneMessageEach) {
  auto child = Start({"Long", "--wait-readers", "1"}, true);
  auto reader = Connect(u"\\\\.\\pipe\\KelLoupe_Long");
  // The first line is over the 4096-byte limit and also longer than one 64 KiB read. The second
  // passes that limit, but its 1500 characters take 3000 bytes in UTF-16, too many for a 1024-byte
  // message, so it fails at publishing instead.
  child.WriteStdin(std::string(100000, 'x') + "\n" + std::string(1500, 'y') + "\nafter\n");
  auto message = ReadMessage(reader);
  ASSERT_TRUE(message);
  Bstr text;
  ItemOf(*message)->get_Description(text.Put());
  EXPECT_EQ(text.View(), u"after");
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  std::string err = ReadAll(world.Root() / "source.err");
  // Skipped lines count too, so the numbers match the input.
  EXPECT_NE(err.find("loupe-source: line 1 skipped: longer than 4096 bytes\n"), std::string::npos) << err;
  EXPECT_NE(err.find("loupe-source: line 2 not published: 0x80047101: Log item too large: "), std::string::npos)
      << err;
}

}  // namespace
}  // namespace kel::tools
