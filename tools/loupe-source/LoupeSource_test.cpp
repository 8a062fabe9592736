// loupe-source as a program, watched through raw pipe connections.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "platform/com/MemoryStream.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/PipeConnection.h"

namespace kel::tools {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

std::optional<Bytes> ReadMessage(win::PipeConnection& c) {
  pollfd fd{c.Fd(), POLLIN, 0};
  if (::poll(&fd, 1, 10000) <= 0) return std::nullopt;
  Bytes buffer(1024);
  std::size_t received = 0;
  if (c.Read(buffer.data(), buffer.size(), &received, win::Flow::NoWait) != ERROR_SUCCESS) return std::nullopt;
  buffer.resize(received);
  return buffer;
}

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

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LoupeSourceProgram : public ::testing::Test {
 protected:
  testing::ChildProcess Start(const std::vector<std::string>& args, bool pipeStdin = false) {
    return testing::ChildProcess::Start(testing::BinDir() / "loupe-source", args, world.Root() / "source", pipeStdin);
  }
  win::PipeConnection Connect(const std::u16string& pipe) {
    win::PipeConnection c;
    EXPECT_TRUE(testing::WaitUntil([&] {
      c = win::PipeConnection::Connect(pipe);
      return c.IsOpen();
    }));
    return c;
  }
  std::string Out() { return ReadFile(world.Root() / "source.out"); }

  testing::PrivateWorld world;
};

TEST_F(LoupeSourceProgram, DemoStreamArrivesInOrderWithVariedContent) {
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
  auto child = Start({"Ctl", "--reply", "pong"}, true);
  auto exchange = [&](std::string_view request) {
    auto c = Connect(u"\\\\.\\pipe\\KelLoupeCtl_Ctl");
    EXPECT_EQ(c.Write(request.data(), request.size()), ERROR_SUCCESS);
    auto reply = ReadMessage(c);
    return reply ? std::string(reply->begin(), reply->end()) : std::string("<none>");
  };
  using namespace std::string_view_literals;
  EXPECT_EQ(exchange("7:ping\0"sv), "0:pong");
  EXPECT_EQ(exchange("7: ping\0"sv), "0:pong");
  EXPECT_EQ(exchange("garbage\0"sv), "-2147024809:malformed request: no colon after the command number");
  EXPECT_EQ(exchange("-3:(null)\0"sv), "0:pong");
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  std::string out = Out();
  EXPECT_NE(out.find("control request: 7:ping\ncontrol request: 7:ping\ncontrol request: -3:(null)\n"),
            std::string::npos)
      << out;
}

TEST_F(LoupeSourceProgram, PublishesOneItemPerInputLine) {
  auto child = Start({"Lines", "--wait-readers", "1"}, true);
  auto reader = Connect(u"\\\\.\\pipe\\KelLoupe_Lines");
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

TEST_F(LoupeSourceProgram, CtrlCEndsItCleanly) {
  auto child = Start({"Forever", "--demo", "100"});
  auto reader = Connect(u"\\\\.\\pipe\\KelLoupe_Forever");
  ASSERT_TRUE(ReadMessage(reader));
  ::kill(child.Pid(), SIGINT);
  EXPECT_EQ(child.Wait(), 0);
  while (ReadMessage(reader)) {
  }
  EXPECT_FALSE(win::PipeConnection::Connect(u"\\\\.\\pipe\\KelLoupe_Forever").IsOpen());
}

TEST_F(LoupeSourceProgram, OverflowPolicyDecidesWhatAReaderThatStallsGets) {
  constexpr LONG kItems = 20000;
  for (std::string policy : {"skip", "drop"}) {
    SCOPED_TRACE(policy);
    auto child = Start({"Ov", "--demo", "1000000", "--count", std::to_string(kItems), "--queue", "4", "--wait-readers",
                        "1", "--overflow", policy});
    auto reader = Connect(u"\\\\.\\pipe\\KelLoupe_Ov");
    // The reader stalls until the source has published everything and is ending (its control pipe is gone).
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto c = win::PipeConnection::Connect(u"\\\\.\\pipe\\KelLoupeCtl_Ov");
      if (!c.IsOpen()) return true;
      c.Write("1:probe", 8);
      ReadMessage(c);
      return false;
    }));
    LONG received = 0;
    LONG skipped = 0;
    LONG next = 0;
    while (auto m = ReadMessage(reader)) {
      auto item = ItemOf(*m);
      LONG code32 = 0;
      item->get_Code32(&code32);
      ComPtr<IKelLoupeLogParam> first;
      ASSERT_EQ(item->Params().get_Item(0, first.Put()), S_OK);
      Variant v;
      ASSERT_EQ(first->get_Value(&v), S_OK);
      if (code32 == static_cast<LONG>(0x40047004u)) {
        skipped += v.lVal;
        next += v.lVal;
      } else {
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

TEST_F(LoupeSourceProgram, RefusesBadArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"A", "--demo", "x"}, {"A", "--bogus"}, {"A", "--overflow", "wait"},
                                        {"A", "B"}, {std::string(250, 'n')}}) {
    auto child = Start(args);
    EXPECT_NE(child.Wait(), 0);
  }
}

}  // namespace
}  // namespace kel::tools
