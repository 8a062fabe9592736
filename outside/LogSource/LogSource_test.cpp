#include "outside/LogSource/LogSource.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "platform/com/MemoryStream.h"
#include "interfaces/StatusItem.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeConnection.h"
#include "platform/win/Text.h"

namespace kel::logsource {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

// One message, or nullopt when the pipe ended or nothing came within the deadline.
std::optional<Bytes> ReadMessage(win::PipeConnection& c, std::chrono::milliseconds deadline = 10s) {
  pollfd fd{c.Fd(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
  // Exchange reads control replies through here too, so the replies a test expects must fit this
  // size.
  Bytes buffer(loupe::kMaxMessageBytes);
  std::size_t received = 0;
  if (c.Read(buffer.data(), buffer.size(), &received, win::Flow::NoWait) != ERROR_SUCCESS) return std::nullopt;
  buffer.resize(received);
  return buffer;
}

// The first four bytes hold n, the rest repeat its low byte: for 258 the filler is 2. Comparing
// whole messages thus also finds damage behind the number. size must be at least 4.
Bytes Numbered(std::uint32_t n, std::size_t size = 300) {
  Bytes b(size, static_cast<BYTE>(n));
  std::memcpy(b.data(), &n, 4);
  return b;
}

// The counterpart of Numbered, for messages of at least four bytes.
std::uint32_t NumberOf(const Bytes& b) {
  std::uint32_t n = 0;
  std::memcpy(&n, b.data(), 4);
  return n;
}

LogSourceOptions Opts(std::u16string name, int maxReaders = 16, std::size_t queue = 4096,
                      Overflow overflow = Overflow::SkipItem) {
  LogSourceOptions o;
  o.source = std::move(name);
  o.maxReaders = maxReaders;
  o.readerQueue = queue;
  o.overflow = overflow;
  // Silent by default; StartSource replaces it with the recording sink, so this one serves sources
  // a test builds itself.
  o.warn = [](const std::string&) {};
  return o;
}

struct Warnings {
  std::mutex lock;
  std::vector<std::string> lines;
  WarningSink Sink() {
    return [this](const std::string& line) {
      std::lock_guard g(lock);
      lines.push_back(line);
    };
  }
  bool Contains(std::string_view part) { return Count(part) > 0; }
  std::size_t Count(std::string_view part) {
    std::lock_guard g(lock);
    std::size_t n = 0;
    for (auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

class LogSourceTest : public ::testing::Test {
 protected:
  void StartSource(LogSourceOptions options) {
    options.warn = warnings.Sink();
    source = std::make_unique<LogSource>(std::move(options));
    ASSERT_EQ(source->Start(), S_OK);
  }
  // Connecting can succeed before the accept thread has listed the reader, and items published in
  // that gap would pass it by. Waiting for the count to rise by one closes the gap, provided no
  // other reader leaves meanwhile.
  win::PipeConnection ConnectReader() {
    std::size_t before = source->ReaderCount();
    win::PipeConnection c = win::PipeConnection::Connect(source->DataPipeName());
    EXPECT_TRUE(c.IsOpen());
    EXPECT_TRUE(testing::WaitUntil([&] { return source->ReaderCount() == before + 1; }));
    return c;
  }
  // Uses a fresh connection each time, because the source answers one request per connection. A
  // missing reply becomes a text that no test expects, so the comparison fails with something
  // readable.
  std::string Exchange(std::string_view request) {
    win::PipeConnection c = win::PipeConnection::Connect(source->ControlPipeName());
    EXPECT_TRUE(c.IsOpen());
    EXPECT_EQ(c.Write(request.data(), request.size()), ERROR_SUCCESS);
    auto reply = ReadMessage(c);
    return reply ? std::string(reply->begin(), reply->end()) : std::string("<no reply>");
  }

  // Members are destroyed from the last to the first: the source stops its threads while the
  // warnings they write to and the private environment still exist.
  testing::PrivateWorld world;
  Warnings warnings;
  std::unique_ptr<LogSource> source;
};

TEST_F(LogSourceTest, EveryReaderGetsEveryItemInOrder) {
  StartSource(Opts(u"App"));
  std::vector<win::PipeConnection> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(ConnectReader());
  constexpr std::uint32_t kItems = 500;
  // Publishing runs beside the reading. The readers are emptied one after another, so the last
  // one's items have to wait; its queue of 4096 has room for all 500, and none is skipped.
  std::thread publisher([&] {
    for (std::uint32_t n = 0; n < kItems; ++n) ASSERT_EQ(source->Publish(Numbered(n)), S_OK);
  });
  for (auto& r : readers) {
    for (std::uint32_t n = 0; n < kItems; ++n) {
      auto m = ReadMessage(r);
      ASSERT_TRUE(m) << n;
      ASSERT_EQ(NumberOf(*m), n);
      ASSERT_EQ(*m, Numbered(n));
    }
  }
  publisher.join();
  EXPECT_EQ(source->Stats().published, kItems);
  EXPECT_EQ(source->Stats().droppedReaders, 0u);
}

// A reader that keeps stopping and catching up moves messages between the two ways out: written by the
// publisher itself after a quiet spell (each publisher pauses after every 10), queued for the writer in a
// fast stream or once the socket is full. The order is the publishing order throughout, from two
// publishing threads too.
TEST_F(LogSourceTest, ReaderThatStallsAndCatchesUpGetsEveryItemInPublishingOrder) {
  StartSource(Opts(u"App"));
  auto reader = ConnectReader();
  constexpr std::uint32_t kPerThread = 6000;
  constexpr std::uint32_t kTotal = 2 * kPerThread;
  std::atomic<std::uint32_t> published{0}, received{0};
  // The publishers stay within 2000 of the reader, so its queue never overflows and nothing is skipped.
  auto publish = [&](std::uint32_t base) {
    for (std::uint32_t n = 0; n < kPerThread; ++n) {
      if (n % 100 == 0) {
        ASSERT_TRUE(testing::WaitUntil([&] { return published.load() - received.load() < 2000; }));
      }
      if (n % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // a quiet spell
      ASSERT_EQ(source->Publish(Numbered(base + n, 1000)), S_OK);
      published.fetch_add(1);
    }
  };
  std::thread first(publish, 0), second(publish, 1u << 24);
  std::uint32_t next[2] = {0, 1u << 24};
  for (std::uint32_t got = 0; got < kTotal; ++got) {
    // Every 3000 messages the reader stops until the publishers are 1000 ahead (its socket fills meanwhile),
    // then catches up and keeps up for a while.
    if (got % 3000 == 0) {
      std::uint32_t target = std::min(got + 1000, kTotal);
      ASSERT_TRUE(testing::WaitUntil([&] { return published.load() >= target; }));
    }
    auto m = ReadMessage(reader);
    ASSERT_TRUE(m) << got;
    std::uint32_t n = NumberOf(*m);
    ASSERT_LT(n >> 24, 2u) << "message " << got << " is not a published one";
    ASSERT_EQ(n, next[n >> 24]) << "message " << got;
    ++next[n >> 24];
    received.fetch_add(1);
  }
  first.join();
  second.join();
  EXPECT_EQ(source->Stats().skippedItems, 0u);
  // The writer counts a batch once the whole batch is out, which can be after the reader has it.
  EXPECT_TRUE(testing::WaitUntil([&] { return source->Stats().written == kTotal; }));
}

TEST_F(LogSourceTest, PublishedItemIsClassIdAndItsPersistedData) {
  StartSource(Opts(u"App"));
  auto reader = ConnectReader();
  ComPtr<logitem::CoKelLoupeLogItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  item->put_Source(Bstr(u"App").get());
  item->put_Severity(2);
  ASSERT_EQ(source->Publish(static_cast<IKelLoupeLogItem*>(item.get())), S_OK);
  auto m = ReadMessage(reader);
  ASSERT_TRUE(m);
  // The first 16 bytes are the class id; there must be item data after them.
  ASSERT_GT(m->size(), 16u);
  EXPECT_EQ(std::memcmp(m->data(), &CLSID_KelLoupeLogItem, 16), 0);
  ComPtr<IStream> stream;
  // The stream begins behind the class id, because Load expects only what the item itself saved.
  ASSERT_EQ(com::CreateMemoryStream(m->data() + 16, m->size() - 16, stream.Put()), S_OK);
  ComPtr<logitem::CoKelLoupeLogItem> copy;
  ASSERT_EQ(com::MakeObject(&copy), S_OK);
  ASSERT_EQ(copy->Load(stream.get()), S_OK);
  SHORT severity = 0;
  copy->get_Severity(&severity);
  EXPECT_EQ(severity, 2);
}

TEST_F(LogSourceTest, OversizedItemsAreRefusedAndNothingIsSent) {
  StartSource(Opts(u"App"));
  auto reader = ConnectReader();
  // One byte over the limit of 1024.
  EXPECT_EQ(source->Publish(Bytes(1025, 1)), KEL_E_LOGITEM_TOO_LARGE);
  ComPtr<logitem::CoKelLoupeLogItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  // 600 characters are 1200 bytes in UTF-16, already more than a message may hold.
  item->put_Description(Bstr(std::u16string(600, u'x')).get());
  EXPECT_EQ(source->Publish(static_cast<IKelLoupeLogItem*>(item.get())), KEL_E_LOGITEM_TOO_LARGE);
  // Exactly at the limit, so accepted. As messages arrive in order, finding this one first proves
  // that nothing was sent for the two before it.
  ASSERT_EQ(source->Publish(Bytes(1024, 2)), S_OK);
  auto m = ReadMessage(reader);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Bytes(1024, 2)) << "the refused items never reached the reader";
}

TEST_F(LogSourceTest, ReaderThatDoesNotKeepUpIsDroppedWhileOthersGetEverything) {
  // A queue of 8 and messages of 1000 bytes make the stalled reader overflow soon.
  StartSource(Opts(u"App", 16, 8, Overflow::DropReader));
  auto stalled = ConnectReader();
  auto healthy = ConnectReader();
  std::uint32_t published = 0;
  std::uint32_t seen = 0;
  // The stalled reader never reads: once its socket and its queue are full it must be cut off, and publishing
  // must go on meanwhile.
  while (source->Stats().droppedReaders == 0 && published < 200000) {
    ASSERT_EQ(source->Publish(Numbered(published, 1000)), S_OK);
    ++published;
    // Reading after each publish keeps the healthy reader's queue nearly empty, so only the
    // stalled one can overflow.
    auto m = ReadMessage(healthy);
    ASSERT_TRUE(m);
    ASSERT_EQ(NumberOf(*m), seen++);
  }
  // Also catches the loop giving up at 200000 items without any drop.
  ASSERT_EQ(source->Stats().droppedReaders, 1u);
  EXPECT_TRUE(testing::WaitUntil([&] { return warnings.Contains("dropped: it cannot keep up"); }));
  EXPECT_TRUE(testing::WaitUntil([&] { return source->ReaderCount() == 1; }));
  // What the stalled reader did get is in order, then its pipe ends.
  std::uint32_t expect = 0;
  while (auto m = ReadMessage(stalled)) {
    ASSERT_EQ(NumberOf(*m), expect++);
  }
  // The item that found the queue full was never queued, so the stalled reader must have received
  // fewer than were published.
  EXPECT_LT(expect, published);
  ASSERT_EQ(source->Publish(Numbered(published)), S_OK);
  auto m = ReadMessage(healthy);
  ASSERT_TRUE(m);
  EXPECT_EQ(NumberOf(*m), published);
}

// The Skipped count of a status message; nullopt for any other message.
std::optional<std::uint64_t> SkippedCountOf(const Bytes& m) {
  if (m.size() <= 16 || std::memcmp(m.data(), &CLSID_KelLoupeLogItem, 16) != 0) return std::nullopt;
  ComPtr<IStream> stream;
  ComPtr<logitem::CoKelLoupeLogItem> item;
  if (FAILED(com::CreateMemoryStream(m.data() + 16, m.size() - 16, stream.Put())) || FAILED(com::MakeObject(&item)) ||
      FAILED(item->Load(stream.get()))) {
    // A message with the right class id that cannot be loaded is an error, not just some other
    // message, so it fails the test as well as returning nullopt.
    ADD_FAILURE() << "a log item message that does not load";
    return std::nullopt;
  }
  LONG code32 = 0;
  SHORT severity = -1;
  BSTR description = nullptr;
  item->get_Code32(&code32);
  item->get_Severity(&severity);
  item->get_Description(&description);
  // Under COM rules the caller frees a string it is handed; adopting it leaves that to text.
  Bstr text = Bstr::Adopt(description);
  EXPECT_EQ(code32, KEL_STATUS_ITEM_CODE32);
  EXPECT_EQ(severity, loupe::kStatusItemSeverity);
  // The count is taken from the item's first parameter and then compared with the description, so
  // the two cannot disagree unnoticed.
  auto& params = item->Params();
  VARIANT value;
  VariantInit(&value);
  ComPtr<IKelLoupeLogParam> param;
  EXPECT_EQ(params.get_Item(0, param.Put()), S_OK);
  if (!param) return std::nullopt;
  param->get_Value(&value);
  EXPECT_EQ(value.vt, VT_I4);
  auto skipped = static_cast<std::uint64_t>(value.lVal);
  EXPECT_EQ(ToUtf8(text.View()), "Skipped " + std::to_string(skipped) + " items");
  return skipped;
}

TEST_F(LogSourceTest, SkipPolicyKeepsTheSlowReaderAndTellsItExactlyWhatItMissedWhereItMissedIt) {
  // The small queue of 8 fills quickly when nobody reads.
  StartSource(Opts(u"App", 16, 8));  // skipping is the default
  auto slow = ConnectReader();
  std::uint32_t published = 0;
  // Two gaps: the reader stalls, catches up for a while, and stalls again.
  for (int gap = 0; gap < 2; ++gap) {
    // Each round publishes until 50 more items have been skipped.
    std::uint64_t before = source->Stats().skippedItems;
    while (source->Stats().skippedItems < before + 50 && published < 200000) {
      ASSERT_EQ(source->Publish(Numbered(published++, 1000)), S_OK);
    }
  }
  std::uint64_t received = 0;
  std::uint64_t toldSkipped = 0;
  std::uint32_t expect = 0;
  std::optional<std::uint32_t> last;  // the first number queued after the stalls ends the run
  // Every message is the next number, or a status message whose count is exactly the distance to the next.
  for (;;) {
    if (!last) {
      // An unchanged skip count means that the item just published was queued, as this test has
      // one reader and one publisher. That item becomes the last: nothing is published after it,
      // and the loop ends when it is read. Until then each turn publishes one item and reads one
      // message, which makes room in the queue.
      std::uint64_t skipped = source->Stats().skippedItems;
      ASSERT_EQ(source->Publish(Numbered(published, 1000)), S_OK);
      if (source->Stats().skippedItems == skipped) last = published;
      ++published;
    }
    auto m = ReadMessage(slow);
    ASSERT_TRUE(m);
    if (auto skipped = SkippedCountOf(*m)) {
      toldSkipped += *skipped;
      // expect is the next number due. After items 0 to 7 it is 8; a status message for 3 skipped
      // items moves it to 11, and the next item must carry exactly that number.
      expect += static_cast<std::uint32_t>(*skipped);
      continue;
    }
    ++received;
    ASSERT_EQ(NumberOf(*m), expect++);
    if (last && NumberOf(*m) == *last) break;
  }
  // Each published number was either received or reported as skipped, with none lost silently or
  // counted twice.
  EXPECT_EQ(received + toldSkipped, published);
  EXPECT_EQ(toldSkipped, source->Stats().skippedItems);
  // Two rounds of at least 50 skipped items each.
  EXPECT_GE(toldSkipped, 100u);
  EXPECT_EQ(source->Stats().droppedReaders, 0u);
  EXPECT_TRUE(testing::WaitUntil([&] { return warnings.Contains("items skipped"); }));
  EXPECT_EQ(source->ReaderCount(), 1u);
}

// Refused at the open, as a pipe without a free instance refuses: no reader is taken in and then closed.
TEST_F(LogSourceTest, ReadersOverTheLimitAreRefusedAtTheirOpen) {
  StartSource(Opts(u"App", 2));
  auto first = ConnectReader();
  auto second = ConnectReader();
  ASSERT_TRUE(testing::WaitUntil([&] { return warnings.Contains("all 2 reader places are taken"); }));
  for (int i = 0; i < 3; ++i) {
    win::PipeConnection over = win::PipeConnection::Connect(source->DataPipeName());
    EXPECT_FALSE(over.IsOpen());
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  }
  // A reader that leaves frees its place, and only that one.
  first.Close();
  EXPECT_TRUE(testing::WaitUntil([&] { return source->ReaderCount() == 1; }));
  win::PipeConnection third;
  ASSERT_TRUE(testing::WaitUntil([&] { return (third = win::PipeConnection::Connect(source->DataPipeName())).IsOpen(); }));
  // Until the source has seen the last place go, one more may slip in (and would be refused at once).
  ASSERT_TRUE(testing::WaitUntil([&] { return warnings.Count("all 2 reader places are taken") == 2; }));
  EXPECT_FALSE(win::PipeConnection::Connect(source->DataPipeName()).IsOpen());
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  ASSERT_TRUE(testing::WaitUntil([&] { return source->ReaderCount() == 2; }));
  ASSERT_EQ(source->Publish(Numbered(9)), S_OK);
  for (win::PipeConnection* reader : {&second, &third}) {
    auto m = ReadMessage(*reader);
    ASSERT_TRUE(m);
    EXPECT_EQ(NumberOf(*m), 9u);
  }
  EXPECT_EQ(source->Stats().refusedReaders, 0u);
}

// Many readers racing for the places, round after round: each is served, refused at its open, or (one that
// got in just before the source could refuse it) sees the end at once; none is left connected and unserved.
TEST_F(LogSourceTest, ReadersRacingForThePlacesAreServedOrRefusedNeverLeftHanging) {
  constexpr int kPlaces = 4;
  constexpr int kClients = 32;
  for (std::uint32_t round = 0; round < 5; ++round) {
    // A fresh source each round: one whose readers just left reopens their places one by one as it notices.
    StartSource(Opts(u"App" + kel::ToUtf16(std::to_string(round)), kPlaces));
    const std::uint64_t refusedBefore = source->Stats().refusedReaders;
    std::vector<win::PipeConnection> opened(kClients);
    std::atomic<int> busy{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        opened[i] = win::PipeConnection::Connect(source->DataPipeName());
        if (!opened[i].IsOpen()) {
          EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
          ++busy;
        }
      });
    }
    for (auto& t : clients) t.join();
    const std::uint64_t in = kClients - busy.load();
    ASSERT_TRUE(testing::WaitUntil([&] {
      return source->ReaderCount() + (source->Stats().refusedReaders - refusedBefore) == in;
    })) << in << " opened, " << source->ReaderCount() << " readers";
    EXPECT_EQ(source->ReaderCount(), static_cast<std::size_t>(kPlaces));
    ASSERT_EQ(source->Publish(Numbered(round)), S_OK);
    std::uint64_t served = 0, ended = 0;
    for (auto& c : opened) {
      if (!c.IsOpen()) continue;
      auto m = ReadMessage(c);
      if (!m) {
        ++ended;
        continue;
      }
      EXPECT_EQ(NumberOf(*m), round);
      ++served;
    }
    EXPECT_EQ(served, static_cast<std::uint64_t>(kPlaces));
    EXPECT_EQ(ended, source->Stats().refusedReaders - refusedBefore);
  }
}

// What a source started on demand publishes before its first reader comes reaches that reader, in order,
// if it comes within the hold; after the hold, nothing is kept.
TEST_F(LogSourceTest, TheFirstReaderWithinTheHoldGetsWhatWasPublishedBeforeIt) {
  LogSourceOptions options = Opts(u"App");
  options.holdForFirstReader = 60s;
  StartSource(std::move(options));
  for (std::uint32_t n = 0; n < LogSource::kMaxHeldItems + 10; ++n) ASSERT_EQ(source->Publish(Numbered(n)), S_OK);
  auto first = ConnectReader();
  for (std::uint32_t n = 0; n < LogSource::kMaxHeldItems; ++n) {
    auto m = ReadMessage(first);
    ASSERT_TRUE(m);
    ASSERT_EQ(NumberOf(*m), n);
  }
  ASSERT_EQ(source->Publish(Numbered(1000)), S_OK);
  auto m = ReadMessage(first);
  ASSERT_TRUE(m);
  EXPECT_EQ(NumberOf(*m), 1000u) << "the items past the bound are not kept";
  // Only the first reader is given them.
  first.Close();
  ASSERT_TRUE(testing::WaitUntil([&] { return source->ReaderCount() == 0; }));
  ASSERT_EQ(source->Publish(Numbered(2000)), S_OK);
  auto later = ConnectReader();
  ASSERT_EQ(source->Publish(Numbered(3000)), S_OK);
  m = ReadMessage(later);
  ASSERT_TRUE(m);
  EXPECT_EQ(NumberOf(*m), 3000u);
}

TEST_F(LogSourceTest, ControlPipeAnswersWellFormedAndMalformedRequests) {
  StartSource(Opts(u"App"));
  std::mutex lock;
  std::vector<std::pair<LONG, std::string>> seen;
  source->SetControlHandler([&](LONG command, std::string_view text) {
    // The handler runs on the control thread, while seen is read by the test.
    std::lock_guard g(lock);
    seen.emplace_back(command, std::string(text));
    if (command == 13) throw std::runtime_error("boom");
    if (command == -1) return ControlReply{E_FAIL, "failed"};
    return ControlReply{S_OK, "got " + std::to_string(command) + " " + std::string(text)};
  });
  using namespace std::string_view_literals;
  struct Case {
    std::string_view request;
    std::string reply;
  };
  // The numbers are HRESULTs printed as signed decimals: -2147467259 is E_FAIL (0x80004005),
  // -2147024809 is E_INVALIDARG (0x80070057).
  const Case cases[] = {
      {"7:ping\0"sv, "0:got 7 ping"},
      {"7: ping\0"sv, "0:got 7 ping"},
      {"7:(null)\0"sv, "0:got 7 (null)"},
      {"-1:x\0"sv, "-2147467259:failed"},
      {"13:x\0"sv, "-2147467259:control handler failed: boom"},
      {"ping\0"sv, "-2147024809:malformed request: no colon after the command number"},
      {"x:y\0"sv, "-2147024809:malformed request: command number is not a 32-bit decimal number"},
      {"\0"sv, "-2147024809:malformed request: empty request"},
      {""sv, "-2147024809:malformed request: empty request"},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.request), c.reply) << c.request;
  // 5002 bytes, more than the 4096 a request may have. It is refused by size before any parsing.
  std::string huge = "1:" + std::string(5000, 'a');
  EXPECT_EQ(Exchange(huge), "-2147024809:malformed request: request longer than 4096 bytes");
  std::lock_guard g(lock);
  // The first five cases are well formed; the one whose handler throws counts too, since it is
  // recorded before the throw.
  ASSERT_EQ(seen.size(), 5u) << "malformed requests never reach the handler";
  EXPECT_EQ(seen[1], std::make_pair(LONG{7}, std::string("ping")));
}

// Idle clients hold only their own connections: while several of them sit connected without a request, every
// other exchange is answered, and the idle ones are still connected afterwards (not given up on first).
TEST_F(LogSourceTest, ControlClientsThatSendNothingDelayNoOne) {
  StartSource(Opts(u"App"));
  source->SetControlHandler([](LONG command, std::string_view) { return ControlReply{S_OK, std::to_string(command)}; });
  std::vector<win::PipeConnection> idle;
  // Six is well below the 64 connections the source lets wait at a time, so the exchanges below
  // still find a place.
  for (int i = 0; i < 6; ++i) {
    idle.push_back(win::PipeConnection::Connect(source->ControlPipeName()));
    ASSERT_TRUE(idle.back().IsOpen());
  }
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(Exchange(std::to_string(n) + ":x"), "0:" + std::to_string(n));
  for (auto& c : idle) {
    pollfd fd{c.Fd(), POLLIN, 0};
    // With a timeout of 0, poll reports the state at this moment: 0 means neither data nor a
    // hang-up. The exchanges must therefore finish within the 2 s an idle client is allowed.
    EXPECT_EQ(::poll(&fd, 1, 0), 0) << "an idle client was given up on before the others were served";
  }
  // Once it sends, a client that waited is answered too.
  EXPECT_EQ(idle[0].Write("9:late", 7), ERROR_SUCCESS);
  auto reply = ReadMessage(idle[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "0:9");
}

TEST_F(LogSourceTest, ControlPipeWithoutHandlerSaysSo) {
  StartSource(Opts(u"App"));
  // The reply of the handler the constructor installs; the number is E_NOTIMPL (0x80004001).
  EXPECT_EQ(Exchange("1:x"), "-2147467263:this source answers no control commands");
}

TEST_F(LogSourceTest, SecondSourceOfTheSameNameIsRefusedAndNamesTooLongAreRefused) {
  StartSource(Opts(u"App"));
  // Differs from the running source only in case, and must still count as the same name.
  LogSource twin(Opts(u"app"));
  EXPECT_EQ(twin.Start(), E_ACCESSDENIED);
  // With the fixed part of the pipe name added, 240 characters pass the limit of 259.
  LogSource longName(Opts(std::u16string(240, u'n')));
  EXPECT_EQ(longName.Start(), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
}

// The threads of this process, and how often the library's service thread was put on a CPU (0 without one).
std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

std::uint64_t ServiceThreadRuns() {
  std::uint64_t runs = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      std::string name;
      std::getline(std::ifstream(task + "/comm"), name);
      std::uint64_t ns = 0, waited = 0, count = 0;
      if (name == "kel-logsource" && (std::ifstream(task + "/schedstat") >> ns >> waited >> count)) runs += count;
    }
    ::closedir(d);
  }
  return runs;
}

// Sources and readers of one process share the library's one thread, which ends with the last source.
TEST_F(LogSourceTest, EverySourceOfAProcessSharesOneThread) {
  std::vector<std::unique_ptr<LogSource>> sources;
  std::vector<win::PipeConnection> readers;
  std::size_t withOne = 0;  // counted once the first source runs: a sanitizer starts a thread of its own early
  for (int i = 0; i < 8; ++i) {
    sources.push_back(std::make_unique<LogSource>(Opts(u"App" + kel::ToUtf16(std::to_string(i)))));
    ASSERT_EQ(sources.back()->Start(), S_OK);
    if (i == 0) withOne = ThreadCount();
    for (int r = 0; r < 3; ++r) {
      readers.push_back(win::PipeConnection::Connect(sources.back()->DataPipeName()));
      ASSERT_TRUE(readers.back().IsOpen());
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return sources.back()->ReaderCount() == 3; }));
  }
  for (std::uint32_t n = 0; n < 8; ++n) ASSERT_EQ(sources[n]->Publish(Numbered(n)), S_OK);
  for (std::size_t r = 0; r < readers.size(); ++r) {
    auto m = ReadMessage(readers[r]);
    ASSERT_TRUE(m);
    EXPECT_EQ(NumberOf(*m), r / 3);
  }
  EXPECT_EQ(ThreadCount(), withOne);
  EXPECT_GT(ServiceThreadRuns(), 0u);
  sources.clear();
  EXPECT_TRUE(testing::WaitUntil([&] { return ThreadCount() == withOne - 1; }));
  EXPECT_EQ(ServiceThreadRuns(), 0u) << "the service thread outlived the last source";
}

// A reader that keeps up with a publisher is written to by the publisher itself: the service thread sleeps
// throughout, with no timer of its own.
TEST_F(LogSourceTest, ServiceThreadSleepsWhileReadersKeepUp) {
  StartSource(Opts(u"App"));
  auto reader = ConnectReader();
  const std::uint64_t runs = ServiceThreadRuns();
  ASSERT_GT(runs, 0u);
  for (std::uint32_t n = 0; n < 200; ++n) {
    ASSERT_EQ(source->Publish(Numbered(n)), S_OK);
    auto m = ReadMessage(reader);
    ASSERT_TRUE(m);
    ASSERT_EQ(NumberOf(*m), n);
  }
  EXPECT_LT(ServiceThreadRuns() - runs, 10u) << "the service thread woke for the items";
}

// One thread serves them all, so a reader that stops reading must hold up nobody else: another source's
// reader gets everything, its control pipe answers, and a reader that comes meanwhile is served.
TEST_F(LogSourceTest, ReaderThatStopsReadingHoldsUpNoOtherSource) {
  StartSource(Opts(u"Stalled", 16, 64));
  auto stalled = ConnectReader();
  LogSource other(Opts(u"Other"));
  ASSERT_EQ(other.Start(), S_OK);
  other.SetControlHandler([](LONG command, std::string_view) { return ControlReply{S_OK, std::to_string(command)}; });
  win::PipeConnection healthy = win::PipeConnection::Connect(other.DataPipeName());
  ASSERT_TRUE(healthy.IsOpen());
  ASSERT_TRUE(testing::WaitUntil([&] { return other.ReaderCount() == 1; }));
  // The stalled reader's socket and queue fill up; its items are skipped from then on.
  std::uint32_t n = 0;
  while (source->Stats().skippedItems == 0 && n < 200000) ASSERT_EQ(source->Publish(Numbered(n++, 1000)), S_OK);
  ASSERT_GT(source->Stats().skippedItems, 0u);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(other.Publish(Numbered(i, 1000)), S_OK);
    if (i % 100 == 99) {
      for (std::uint32_t k = i - 99; k <= i; ++k) {
        auto m = ReadMessage(healthy);
        ASSERT_TRUE(m) << k;
        ASSERT_EQ(NumberOf(*m), k);
      }
    }
  }
  win::PipeConnection control = win::PipeConnection::Connect(other.ControlPipeName());
  ASSERT_TRUE(control.IsOpen());
  ASSERT_EQ(control.Write("5:x", 4), ERROR_SUCCESS);
  auto reply = ReadMessage(control);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "0:5");
  auto late = ConnectReader();
  ASSERT_EQ(source->Publish(Numbered(7)), S_OK);
  auto m = ReadMessage(late);
  ASSERT_TRUE(m);
  EXPECT_EQ(NumberOf(*m), 7u);
  // The stalled reader still gets what it was sent, in order, then the status of what it missed.
  std::uint32_t expect = 0;
  for (int i = 0; i < 10; ++i) {
    auto got = ReadMessage(stalled);
    ASSERT_TRUE(got);
    ASSERT_EQ(NumberOf(*got), expect++);
  }
}

// A child made by fork has none of its parent's threads: a source it starts gets a service thread of its
// own, and letting go of the source it inherited leaves the parent's pipes and readers as they were.
TEST_F(LogSourceTest, ForkedChildStartsItsOwnSourceAndLeavesTheParentsAlone) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not support threads started after a fork";
#endif
  StartSource(Opts(u"Parent"));
  auto reader = ConnectReader();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No gtest here: the exit code says how far the child got. The inherited source goes last.
    LogSource own(Opts(u"Child"));
    if (own.Start() != S_OK) ::_exit(2);
    win::PipeConnection c = win::PipeConnection::Connect(own.DataPipeName());
    if (!c.IsOpen() || !testing::WaitUntil([&] { return own.ReaderCount() == 1; })) ::_exit(3);
    if (own.Publish(Numbered(5)) != S_OK) ::_exit(4);
    auto m = ReadMessage(c);
    if (!m || NumberOf(*m) != 5) ::_exit(5);
    own.Stop();
    source.reset();
    ::_exit(0);
  }
  int status = 0;
  if (!testing::WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(source->Publish(Numbered(1)), S_OK);
  auto m = ReadMessage(reader);
  ASSERT_TRUE(m);
  EXPECT_EQ(NumberOf(*m), 1u);
  auto second = ConnectReader();
  ASSERT_EQ(source->Publish(Numbered(2)), S_OK);
  for (win::PipeConnection* r : {&reader, &second}) {
    m = ReadMessage(*r);
    ASSERT_TRUE(m);
    EXPECT_EQ(NumberOf(*m), 2u);
  }
  EXPECT_EQ(Exchange("1:x"), "-2147467263:this source answers no control commands");
}

TEST_F(LogSourceTest, StopDeliversWhatWasQueuedThenEndsThePipe) {
  StartSource(Opts(u"App"));
  auto reader = ConnectReader();
  for (std::uint32_t n = 0; n < 100; ++n) ASSERT_EQ(source->Publish(Numbered(n)), S_OK);
  source->Stop();
  for (std::uint32_t n = 0; n < 100; ++n) {
    auto m = ReadMessage(reader);
    ASSERT_TRUE(m) << n;
    EXPECT_EQ(NumberOf(*m), n);
  }
  EXPECT_FALSE(ReadMessage(reader));
  EXPECT_FALSE(win::PipeConnection::Connect(u"\\\\.\\pipe\\KelLoupe_App").IsOpen());
  EXPECT_EQ(source->Stats().undeliveredAtStop, 0u);
  EXPECT_FALSE(warnings.Contains("cut off at stop")) << "Stop has joined every writer, so its warnings are all in";
}

// A reader that never reads holds more than its pipe can take when the source stops: once the drain ends it is
// cut off, and what it did not get is counted and told once, for it alone. What it got plus what it is owed is
// everything published.
TEST_F(LogSourceTest, ReaderCutOffAtStopIsToldHowManyItemsItDidNotGet) {
  StartSource(Opts(u"App"));
  auto stalled = ConnectReader();  // reader 1
  auto healthy = ConnectReader();  // reader 2
  constexpr std::uint32_t kItems = 3000;  // 3 MB: far more than a pipe holds, and no more than the queue
  for (std::uint32_t n = 0; n < kItems; ++n) {
    ASSERT_EQ(source->Publish(Numbered(n, 1000)), S_OK);
    auto m = ReadMessage(healthy);
    ASSERT_TRUE(m);
    ASSERT_EQ(NumberOf(*m), n);
  }
  ASSERT_EQ(source->Stats().skippedItems, 0u);
  source->Stop(50ms);
  std::uint32_t got = 0;
  while (auto m = ReadMessage(stalled)) ASSERT_EQ(NumberOf(*m), got++);
  EXPECT_FALSE(ReadMessage(healthy)) << "the healthy reader had everything and was not cut";
  std::uint64_t owed = source->Stats().undeliveredAtStop;
  EXPECT_GT(owed, 0u);
  EXPECT_EQ(got + owed, kItems);
  std::lock_guard g(warnings.lock);
  std::vector<std::string> cuts;
  for (auto& l : warnings.lines) {
    if (l.find("cut off") != std::string::npos) cuts.push_back(l);
  }
  EXPECT_EQ(cuts, std::vector<std::string>{"reader 1 cut off at stop: " + std::to_string(owed) +
                                           " items not delivered to it"});
}

}  // namespace
}  // namespace kel::logsource
