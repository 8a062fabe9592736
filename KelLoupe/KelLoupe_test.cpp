// The in-process monitor end to end: bound by display name through the real registry and activation, fed by a
// real log source over real pipes, delivering to sinks on this test's apartment thread.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Persist.h"
#include "platform/com/TaskMem.h"
#include "platform/com/ClassInfo.h"
#include "platform/com/TypeInfo.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/win/File.h"
#include "platform/win/Thread.h"
#include "platform/win/Handle.h"
#include "outside/LogSource/LogSource.h"
#include "KelLoupe/MonitorTestSupport.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/LastError.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "platform/win/Event.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/PipeListener.h"
#include "protocol/LoupePipeNames.h"
#include "platform/win/UniqueHandle.h"
#include "platform/win/Wait.h"

namespace {

namespace fs = std::filesystem;
using kel::ComPtr;
using namespace kel::loupe::testing;

// How far this process has read a file, in 1024-byte blocks: the position of the descriptor open on it.
class ReadOffset {
 public:
  explicit ReadOffset(fs::path file) : file_(fs::canonical(file)) {}

  long Blocks() {
    if (fd_.empty()) {
      for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == file_) fd_ = entry.path().filename().string();
      }
      if (fd_.empty()) return 0;
    }
    std::ifstream info("/proc/self/fdinfo/" + fd_);
    std::string key;
    long long position = 0;
    while (info >> key && key != "pos:") {
    }
    info >> position;
    return static_cast<long>(position / 1024);
  }

 private:
  fs::path file_;
  std::string fd_;
};

// A moment of December 2026 in the layer's clock ticks, for a test clock.
ULONGLONG TicksAt(WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME t{2026, 12, 0, day, hour, minute, second, 0};
  FILETIME f{};
  SystemTimeToFileTime(&t, &f);
  return kel::win::ToTicks(f);
}

// A release returns within the stop's two bounded waits (3 s each), with a second to spare for a loaded machine.
constexpr ULONGLONG kStopBoundMs = 2 * 3000 + 1000;

class Monitor : public LiveSourceTest {
 protected:
  Monitor() : LiveSourceTest({"libKelLoupe.so"}) {}

  // A running source, a monitor bound to it and one sink advised, with the monitor's reader connected.
  void Watch(ComPtr<IKelLoupe>* monitor, ComPtr<RecordingSink>* sink,
             const std::u16string& displayName = u"KelLoupeDll:App") {
    StartSource();
    ASSERT_EQ(Bind(displayName, monitor), S_OK);
    *sink = NewSink();
    Advise(monitor->get(), sink->get());
    ASSERT_TRUE(WaitForReader());
  }

  std::string ErrorLog() {
    std::ifstream in(world_.ErrorLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The error log's record (one JSON line) that mentions text; empty when none does.
  std::string ErrorRecordWith(const std::string& text) {
    std::ifstream in(world_.ErrorLog());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return line;
    return {};
  }

  static std::string ResultField(HRESULT hr) {
    char text[32];
    std::snprintf(text, sizeof text, "\"result\":\"0x%08X\"", static_cast<unsigned>(hr));
    return text;
  }
};

TEST_F(Monitor, DeliversLiveItemsInOrderOnTheBindingThread) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll://./App", &monitor), S_OK);
  auto sink = NewSink();
  DWORD bindingThread = GetCurrentThreadId();
  DWORD seenOn = 0;
  sink->onItem = [&](IKelLoupeLogItem*) { seenOn = GetCurrentThreadId(); };
  Advise(monitor.get(), sink.get());
  ASSERT_TRUE(WaitForReader());
  for (int i = 0; i < 200; ++i) Publish({.description = kel::ToUtf16("item " + std::to_string(i))});
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(sink->Descriptions()[i], kel::ToUtf16("item " + std::to_string(i)));
  EXPECT_EQ(seenOn, bindingThread);
  EXPECT_EQ(sink->filterCalls, 1);  // fetched once per connection
}

TEST_F(Monitor, ASourceThatClosesStillHasItsQueuedItemsDelivered) {
  ComPtr<IKelLoupe> monitor;
  ComPtr<RecordingSink> sink;
  ASSERT_NO_FATAL_FAILURE(Watch(&monitor, &sink));
  for (int i = 0; i < 5; ++i) Publish({.description = u"before close"});
  source_->Stop();  // drains to the reader, then closes the pipe
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 5; }));
  ASSERT_TRUE(PumpUntil([&] { return !ErrorRecordWith("Open Pipe").empty(); }));
  std::string record = ErrorRecordWith("Open Pipe");
  EXPECT_NE(record.find(ResultField(HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE))), std::string::npos) << record;
  StartSource();  // a new source of the same name: the ended reader does not come back
  Publish({.description = u"after"});
  EXPECT_EQ(source_->ReaderCount(), 0u);
  monitor = nullptr;  // the stop hands over whatever the monitor still read
  EXPECT_EQ(sink->items.size(), 5u);
}

TEST_F(Monitor, AZeroByteMessageEndsTheReaderQuietly) {
  ComPtr<IKelLoupe> monitor;
  ComPtr<RecordingSink> sink;
  ASSERT_NO_FATAL_FAILURE(Watch(&monitor, &sink));
  Publish({.description = u"one"});
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 1; }));
  ASSERT_EQ(source_->Publish(std::span<const BYTE>()), S_OK);
  Publish({.description = u"never"});
  // The reader ends by itself at the empty message and lets the pipe go; the stop then hands over whatever
  // it read.
  EXPECT_TRUE(PumpUntil([&] { return source_->ReaderCount() == 0; }));
  monitor = nullptr;
  EXPECT_EQ(sink->Descriptions(), std::vector<std::u16string>{u"one"});
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(Monitor, ADataMessageLongerThanABlockEndsTheReader) {
  // This test serves the data pipe itself: a log source refuses such a message before it is sent.
  kel::win::PipeListener listener = kel::win::PipeListener::Bind(kel::loupe::BuildDataPipeName(u".", u"Big"));
  ASSERT_TRUE(listener.IsOpen());
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:Big", &monitor), S_OK);
  auto sink = NewSink();
  Advise(monitor.get(), sink.get());
  DWORD error = 0;
  kel::win::PipeConnection reader = listener.Accept(&error);
  ASSERT_TRUE(reader.IsOpen()) << error;
  std::vector<BYTE> tooLong = MessageOf(MakeItem({.description = u"too long"}).get());
  tooLong.resize(1025, 0);
  ASSERT_EQ(reader.Write(tooLong.data(), tooLong.size()), ERROR_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return !ErrorRecordWith("Open Pipe").empty(); }));
  std::string record = ErrorRecordWith("Open Pipe");
  EXPECT_NE(record.find(ResultField(HRESULT_FROM_WIN32(ERROR_MORE_DATA))), std::string::npos) << record;
  // The reader has ended: an item after it is not read, and the stop hands over nothing.
  std::vector<BYTE> after = MessageOf(MakeItem({.description = u"after"}).get());
  reader.Write(after.data(), after.size());
  monitor = nullptr;
  EXPECT_TRUE(sink->items.empty());
}

TEST_F(Monitor, AReaderHeldAtTheBoundByASinkThatTakesNothingIsReleasedByTheStop) {
  ComPtr<IKelLoupe> monitor;
  ComPtr<RecordingSink> sink;
  ASSERT_NO_FATAL_FAILURE(Watch(&monitor, &sink));
  // Nothing is pumped, so nothing is read: the pipe fills and the back-pressure makes the source skip items
  // for this reader, which is not dropped.
  int published = 0;
  while (source_->Stats().skippedItems == 0 && published < 1000000) {
    Publish({.description = kel::ToUtf16(std::to_string(published++))});
  }
  ASSERT_GT(source_->Stats().skippedItems, 0u);
  EXPECT_EQ(ErrorRecordWith("Release Semaphore"), "");
  // The stop lets the waiting reader go at once (an end the client asked for, so nothing is logged, neither
  // the stop nor E_HANDLE), and delivers every queued item, in order, and nothing after: at most the 1024
  // announced.
  monitor = nullptr;
  EXPECT_EQ(ErrorRecordWith("Open Pipe"), "");
  auto descriptions = sink->Descriptions();
  ASSERT_LE(descriptions.size(), 1024u);
  for (std::size_t i = 0; i < descriptions.size(); ++i) EXPECT_EQ(descriptions[i], kel::ToUtf16(std::to_string(i)));
}

TEST_F(Monitor, ASinkThatFallsBehindLearnsExactlyWhatWasSkippedAndThenGetsEveryLaterItem) {
  for (LONG statusEvents : {0, 1}) {
    SCOPED_TRACE(statusEvents);
    ComPtr<IKelLoupe> monitor;
    ComPtr<RecordingSink> sink;
    ASSERT_NO_FATAL_FAILURE(Watch(&monitor, &sink));
    ASSERT_EQ(monitor->put_StatusEvents(statusEvents), S_OK);
    // The client is busy (nothing pumped) while the source writes flat out, well past every bound.
    std::uint64_t published = 0;
    while (source_->Stats().skippedItems < 1000 && published < 1000000) {
      Publish({.description = kel::ToUtf16(std::to_string(published++))});
    }
    // It resumes: one more item per pass, until the last one published arrives.
    NumberedStream stream;
    std::size_t seen = 0;
    std::size_t statusSeen = 0;
    for (bool last = false; !last;) {
      Publish({.description = kel::ToUtf16(std::to_string(published++))});
      ASSERT_TRUE(PumpUntil([&] { return sink->items.size() > seen || sink->statusMessages.size() > statusSeen; }));
      // In the order they came: each status message after the items that preceded it.
      auto takeItemsUpTo = [&](std::size_t end) {
        for (; seen < end; ++seen) {
          auto number = stream.Follow(sink->items[seen].get());
          last = number == published - 1;
        }
      };
      for (; statusSeen < sink->statusMessages.size(); ++statusSeen) {
        takeItemsUpTo(sink->statusAfter[statusSeen]);
        // As an event only the description says how many.
        const std::u16string& text = sink->statusMessages[statusSeen];
        ASSERT_TRUE(text.starts_with(u"Skipped ") && text.ends_with(u" items")) << kel::ToUtf8(text);
        std::uint64_t count = std::stoull(kel::ToUtf8(text.substr(8)));
        stream.skipped += count;
        stream.next += count;
      }
      takeItemsUpTo(sink->items.size());
      ASSERT_FALSE(HasFailure());
    }
    EXPECT_GE(stream.skipped, 1000u);
    EXPECT_EQ(stream.received + stream.skipped, published);
    EXPECT_EQ(stream.skipped, source_->Stats().skippedItems);
    monitor = nullptr;
    source_.reset();
  }
}

TEST_F(Monitor, RecordModeWritesWholeBlocksAndDeliversNothing) {
  StartSource();
  fs::path folder = world_.Root() / "rec";
  fs::create_directories(folder);
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll://./App,0," + kel::ToUtf16(folder.string()), &monitor), S_OK);
  auto sink = NewSink();
  Advise(monitor.get(), sink.get());
  ASSERT_TRUE(WaitForReader());
  for (int i = 0; i < 3; ++i) Publish({.description = u"recorded"});
  fs::path file = folder / "local_App_0";
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return fs::exists(file) && fs::file_size(file) == 3 * 1024; }));
  monitor = nullptr;  // the stop hands over whatever the monitor queued
  EXPECT_TRUE(sink->items.empty());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A file's modification time in ticks, 0 when it does not exist. The monitor stamps a record file just after
// creating it and starts its three hours from that stamp, so a test moves the clock only once the stamp is there.
ULONGLONG StampOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return ULONGLONG{0};
  return ULONGLONG{116'444'736'000'000'000} + static_cast<ULONGLONG>(st.st_mtim.tv_sec) * 10'000'000 +
         static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100;
}

TEST_F(Monitor, RecordFilesRotateEveryThreeHoursByTheTimeOfDay) {
  StartSource();
  fs::path folder = world_.Root() / "rot";
  fs::create_directories(folder);
  // Files the layer creates take the test clock's time, so each file's start time is the clock's too. The
  // reader looks at the clock only after it has written a message, and it is the only thread besides this one
  // that reads it: the clock moves on only once the reader has looked, or it would judge the last message by
  // the next one's time.
  std::atomic<ULONGLONG> now{TicksAt(18, 10, 0, 0)};
  std::atomic<int> readerLooks{0};
  const auto testThread = std::this_thread::get_id();
  kel::win::ScopedClockForTesting clock([&] {
    if (std::this_thread::get_id() != testThread) ++readerLooks;
    return kel::win::FromTicks(now.load());
  });
  auto file = [&](int n) { return folder / ("local_App_" + std::to_string(n)); };
  auto size = [&](int n) { return fs::exists(file(n)) ? fs::file_size(file(n)) : std::uintmax_t(-1); };
  auto stampOf = [&](int n) { return StampOf(file(n)); };

  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App,0," + kel::ToUtf16(folder.string()), &monitor), S_OK);
  ASSERT_TRUE(WaitForReader());
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return size(0) == 0 && stampOf(0) == now.load(); }));

  struct Step {
    WORD day, hour, minute, second;
    int writtenTo;       // the file that receives the message
    std::uintmax_t size; // its size afterwards
    int created;         // the file the rotation makes, or -1
  };
  const Step steps[] = {
      {18, 12, 59, 59, 0, 1024, -1},  // 10799 s: no rotation
      {18, 13, 0, 0, 0, 2048, 3},     // 10800 s
      {19, 2, 0, 0, 3, 1024, 6},      // 13:00 -> 02:00 the next day reads as 13 hours
      {19, 22, 30, 0, 6, 1024, 9},
      {20, 0, 10, 0, 9, 1024, -1},    // 22:30 -> 00:10 reads as 1 h 40 min
      {20, 3, 10, 0, 9, 2048, 12},
      {20, 6, 10, 0, 12, 1024, 15},
      {20, 9, 10, 0, 15, 1024, 18},
      {20, 12, 10, 0, 18, 1024, 21},
      {20, 15, 10, 0, 21, 1024, 0},   // after 21 comes 0, overwriting the oldest file
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.day << " " << step.hour << ":" << step.minute << ":" << step.second);
    const int looked = readerLooks.load();
    now = TicksAt(step.day, step.hour, step.minute, step.second);
    Publish({.description = u"recorded"});
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return size(step.writtenTo) == step.size && readerLooks > looked; }))
        << "file " << step.writtenTo << " holds " << size(step.writtenTo) << " bytes; the source wrote "
        << source_->Stats().written << " of " << source_->Stats().published << " items";
    // The new file is stamped just after it appears: wait for the stamp, or the clock could move first.
    if (step.created >= 0) {
      ASSERT_TRUE(kel::testing::WaitUntil(
          [&] { return size(step.created) == 0 && stampOf(step.created) == now.load(); }));
    }
  }
}

TEST_F(Monitor, ARecordFileThatCannotBeCreatedIsReportedByName) {
  StartSource();
  std::atomic<ULONGLONG> now{TicksAt(18, 10, 0, 0)};
  kel::win::ScopedClockForTesting clock([&] { return kel::win::FromTicks(now.load()); });
  fs::path folder = world_.Root() / "blocked";
  fs::create_directories(folder / "local_App_3");  // a folder stands where the first rotation's file would go
  struct Case {
    const char* description;
    const char* property;
    fs::path file;  // the file that cannot be made
    bool rotate;
  };
  const Case cases[] = {
      {"Open Log file", "file Name", world_.Root() / "missing" / "local_App_0", false},
      {"Open File", "File Name", folder / "local_App_3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ComPtr<IKelLoupe> monitor;
    ASSERT_EQ(Bind(u"KelLoupeDll:App,0," + kel::ToUtf16(c.file.parent_path().string()), &monitor), S_OK);
    ASSERT_TRUE(WaitForReader());
    if (c.rotate) {
      ASSERT_TRUE(kel::testing::WaitUntil([&] { return StampOf(folder / "local_App_0") == now.load(); }));
      now = TicksAt(18, 13, 0, 0);
      Publish({.description = u"recorded"});
    }
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return !ErrorRecordWith(c.description).empty(); }));
    std::string record = ErrorRecordWith(c.description);
    EXPECT_NE(record.find(c.property), std::string::npos) << record;
    EXPECT_NE(record.find(c.file.string()), std::string::npos) << record;
    monitor = nullptr;
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
  }
}

TEST_F(Monitor, AReaderThatEndsSaysWhyAfterEveryQueuedItemAndNothingAfter) {
  fs::path folder = world_.Root() / "ends";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "local_App_3", std::ios::binary);
    for (int i = 0; i < 3; ++i) {
      std::vector<BYTE> block = MessageOf(MakeItem({.description = kel::ToUtf16(std::to_string(i))}).get());
      block.resize(1024, 0);
      out.write(reinterpret_cast<const char*>(block.data()), 1024);
    }
  }
  struct Case {
    const char* name;
    std::u16string options;  // of the display name, after the source
    std::function<void()> end;  // publishes 0, 1, 2 and ends the stream (live cases)
    const char16_t* why;
    std::optional<HRESULT> result;  // none: the rebuild's own result is in the error log only
    std::size_t items;
  };
  auto publishThree = [this] {
    for (int i = 0; i < 3; ++i) Publish({.description = kel::ToUtf16(std::to_string(i))});
  };
  const Case cases[] = {
      {"source closed", u"", [&] { publishThree(); source_->Stop(); },
       u"The source closed the data pipe (it ended, refused or dropped this reader)",
       HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE), 3},
      {"empty message", u"", [&] { publishThree(); ASSERT_EQ(source_->Publish(std::span<const BYTE>()), S_OK); },
       u"The source ended the stream", S_OK, 3},
      // Most often read together with the items before it: those are still delivered, before the end.
      {"message that cannot be rebuilt", u"",
       [&] {
         publishThree();
         const BYTE unknownClass[24] = {0x5a, 0x17, 0x93, 0x01, 0xc4, 0x2e, 0x77, 0x42, 0x8b, 0x10, 0xfe, 0x6d};
         ASSERT_EQ(source_->Publish(std::span<const BYTE>(unknownClass)), S_OK);
       },
       u"An item from the source could not be rebuilt", std::nullopt, 3},
      {"end of playback", u",1," + kel::ToUtf16(folder.string()) + u",3", nullptr, u"End of playback file", S_OK, 3},
      {"record file not created", u",0," + kel::ToUtf16((folder / "missing").string()), nullptr,
       u"The record file could not be created", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSource();
    ComPtr<IKelLoupe> monitor;
    ASSERT_EQ(Bind(u"KelLoupeDll:App" + c.options, &monitor), S_OK);
    ASSERT_EQ(monitor->put_StatusEvents(0), S_OK);
    auto sink = NewSink();
    Advise(monitor.get(), sink.get());
    if (c.end) {
      ASSERT_TRUE(WaitForReader());
      c.end();
    }
    ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == c.items + 1; }));
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(DescriptionOf(sink->items[i].get()), kel::ToUtf16(std::to_string(i)));
    IKelLoupeLogItem* end = sink->items.back().get();
    LONG code32 = 0;
    end->get_Code32(&code32);
    EXPECT_EQ(code32, KEL_STATUS_ITEM_CODE32);
    EXPECT_EQ(DescriptionOf(end), c.why);
    LONG result = 0;
    end->get_ResultCode(&result);
    if (c.result) {
      EXPECT_EQ(result, *c.result);
    }
    // Nothing after it: a new source of the same name is not read.
    source_.reset();
    StartSource();
    Publish({.description = u"after"});
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    monitor = nullptr;
    EXPECT_EQ(sink->items.size(), c.items + 1);
    source_.reset();
  }
}

TEST_F(Monitor, ALogItemClassUnregisteredWhileTheMonitorRunsIsRefusedFromTheNextRead) {
  ComPtr<IKelLoupe> monitor;
  ComPtr<RecordingSink> sink;
  ASSERT_NO_FATAL_FAILURE(Watch(&monitor, &sink));
  ASSERT_EQ(monitor->put_StatusEvents(0), S_OK);
  Publish({.description = u"registered"});
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 1; }));
  const std::u16string key = u"KelLoupe\\LogItemClasses\\" + kel::GuidToString(CLSID_KelLoupeLogItem);
  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str()), ERROR_SUCCESS);
  Publish({.description = u"unregistered"});
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 2; }));
  EXPECT_EQ(DescriptionOf(sink->items[1].get()), u"An item from the source could not be rebuilt");
  std::string record = ErrorRecordWith("Load the KelLoupeLogItem from stream");
  EXPECT_NE(record.find(ResultField(REGDB_E_CLASSNOTREG)), std::string::npos) << record;
}

TEST_F(Monitor, PlaybackDeliversARecordedFileInOrderUnderFlowControl) {
  fs::path folder = world_.Root() / "play";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / "local_App_3", std::ios::binary);
    for (int i = 0; i < 3000; ++i) {
      std::vector<BYTE> block = MessageOf(MakeItem({.description = kel::ToUtf16(std::to_string(i))}).get());
      block.resize(1024, 0);
      out.write(reinterpret_cast<const char*>(block.data()), 1024);
    }
  }
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App,1," + kel::ToUtf16(folder.string()) + u",3", &monitor), S_OK);
  auto sink = NewSink();
  Advise(monitor.get(), sink.get());
  // Not pumped yet: the reader fills the queue to the high mark and blocks there.
  ReadOffset offset(folder / "local_App_3");
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return offset.Blocks() >= 1000; }));
  // Items read but not yet delivered never exceed the mark, plus the one block a reader holds unqueued.
  long most = 0;
  sink->onItem = [&](IKelLoupeLogItem*) {
    most = std::max(most, offset.Blocks() - static_cast<long>(sink->items.size() - 1));
  };
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 3000; }, std::chrono::seconds(30)));
  EXPECT_GE(most, 1000);
  EXPECT_LE(most, 1001);
  auto descriptions = sink->Descriptions();
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(descriptions[i], kel::ToUtf16(std::to_string(i)));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(Monitor, BindingFailsAtOnceWhenTheSourceIsNotRunning) {
  ComPtr<IKelLoupe> monitor;
  EXPECT_EQ(Bind(u"KelLoupeDll://./Missing", &monitor), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  std::string log = ErrorLog();
  for (const char* text : {"Open pipe", "Pipe Name", "KelLoupe_Missing", "InitializePipe", "StartMonitoring"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
  ComPtr<IErrorInfo> left;
  EXPECT_EQ(GetErrorInfo(0, left.Put()), S_FALSE);  // the binding thread gets no error object
  // A missing playback file fails the same way; options without a file number are refused outright.
  std::u16string folder = kel::ToUtf16(world_.Root().string());
  EXPECT_EQ(Bind(u"KelLoupeDll:App,1," + folder + u",3", &monitor), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Bind(u"KelLoupeDll:App,1," + folder, &monitor), E_INVALIDARG);
}

// A client that waits for its source (loupe-tail --wait-source, --retry) binds again and again.
TEST_F(Monitor, AClientWaitingForTheSourceLeavesOneRecordPerWaitNotOnePerTry) {
  auto records = [&] {
    std::size_t n = 0;
    for (std::string log = ErrorLog(), what = "\"Open pipe\""; log.find(what) != std::string::npos;
         log.erase(0, log.find(what) + what.size()))
      ++n;
    return n;
  };
  ComPtr<IKelLoupe> monitor;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(records(), 1u);
  StartSource();
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  monitor = nullptr;
  source_.reset();
  // The source has gone again: a new wait, and one more record.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(records(), 2u);
}

TEST_F(Monitor, FiltersAreFetchedOncePerSinkAndApplied) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  auto all = NewSink();
  auto sev2 = NewSink();
  sev2->filterAnswer = kel::Variant::Str(u"Sev=2");
  auto sev2cat5 = NewSink();
  sev2cat5->filterAnswer = kel::Variant::Str(u"Sev=2;Cat=5");
  auto code1 = NewSink();
  code1->filterAnswer = kel::Variant::Str(u"Code=65537");
  for (auto* s : {all.get(), sev2.get(), sev2cat5.get(), code1.get()}) Advise(monitor.get(), s);
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"a", .severity = 2, .category = 5, .code = 1});
  Publish({.description = u"b", .severity = 2, .category = 4, .code = 2});
  Publish({.description = u"c", .severity = 1, .category = 5, .code = 1});
  ASSERT_TRUE(PumpUntil([&] { return all->items.size() == 3; }));
  EXPECT_EQ(sev2->Descriptions(), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(sev2cat5->Descriptions(), (std::vector<std::u16string>{u"a"}));
  EXPECT_EQ(code1->Descriptions(), (std::vector<std::u16string>{u"a", u"c"}));
  EXPECT_EQ(sev2->filterCalls, 1);
}

TEST_F(Monitor, ASinkAnsweringANumberStopsThatItemThenGetsEverything) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  auto first = NewSink();
  auto numeric = NewSink();
  numeric->filterAnswer = kel::Variant::I4(7);
  auto later = NewSink();
  for (auto* s : {first.get(), numeric.get(), later.get()}) Advise(monitor.get(), s);
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"one"});
  Publish({.description = u"two"});
  ASSERT_TRUE(PumpUntil([&] { return first->items.size() == 2; }));
  PumpUntil([&] { return later->items.size() == 1; });
  EXPECT_EQ(numeric->Descriptions(), std::vector<std::u16string>{u"two"});
  EXPECT_EQ(later->Descriptions(), std::vector<std::u16string>{u"two"});
  EXPECT_EQ(numeric->filterCalls, 1);
}

TEST_F(Monitor, StatusItemsFollowStatusEvents) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  LONG status = 0;
  ASSERT_EQ(monitor->get_StatusEvents(&status), S_OK);
  EXPECT_EQ(status, 1);
  auto sink = NewSink();
  sink->filterAnswer = kel::Variant::Str(u"Sev=9");  // status items pass whatever the filter
  Advise(monitor.get(), sink.get());
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"status on", .code32 = KEL_STATUS_ITEM_CODE32});
  ASSERT_TRUE(PumpUntil([&] { return sink->statusMessages.size() == 1; }));
  EXPECT_EQ(sink->statusMessages[0], u"status on");
  EXPECT_TRUE(sink->items.empty());

  ASSERT_EQ(monitor->put_StatusEvents(0), S_OK);
  Publish({.description = u"status off", .code32 = KEL_STATUS_ITEM_CODE32});
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 1; }));
  EXPECT_EQ(sink->Descriptions()[0], u"status off");
  EXPECT_EQ(sink->statusMessages.size(), 1u);
}

// A sink that runs a message loop of its own inside an event (a dialog, a polling loop) is not called again
// inside it, and its loop is not kept busy by the items waiting meanwhile; they come after it, in order.
TEST_F(Monitor, ASinkThatPumpsInsideAnEventGetsTheLaterItemsAfterIt) {
  ComPtr<IKelLoupe> monitor;
  ComPtr<RecordingSink> sink;
  ASSERT_NO_FATAL_FAILURE(Watch(&monitor, &sink));
  std::size_t seenInside = 99;
  DWORD nestedWait = 0;
  sink->onItem = [&](IKelLoupeLogItem*) {
    if (sink->items.size() != 1) return;
    for (int i = 1; i <= 5; ++i) Publish({.description = kel::ToUtf16(std::to_string(i))});
    pollfd queue{kel::win::GetQueueEventFd(), POLLIN, 0};
    ASSERT_EQ(poll(&queue, 1, 10000), 1);  // the items wait in the pipe
    // Polls without sleeping: it must find nothing to do, rather than the pipe's items over and over.
    nestedWait = MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    seenInside = sink->items.size();
  };
  Publish({.description = u"0"});
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 6; }));
  EXPECT_EQ(nestedWait, WAIT_TIMEOUT);
  EXPECT_EQ(seenInside, 1u);
  Publish({.description = u"6"});  // and it goes on reading
  ASSERT_TRUE(PumpUntil([&] { return sink->items.size() == 7; }));
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(DescriptionOf(sink->items[i].get()), kel::ToUtf16(std::to_string(i)));
}

// A live monitor of a local source reads its pipe on the binding thread: binding one more starts no thread.
TEST_F(Monitor, ALiveMonitorRunsNoThreadOfItsOwn) {
  // The pipes are served by this test, so that no source library's thread comes and goes meanwhile.
  struct Served {
    kel::win::PipeListener listener;
    kel::win::PipeConnection writer;
    ComPtr<IKelLoupe> monitor;
    ComPtr<RecordingSink> sink = NewSink();
  };
  auto serve = [](const std::u16string& name, Served* served) {
    served->listener = kel::win::PipeListener::Bind(kel::loupe::BuildDataPipeName(u".", name));
    ASSERT_TRUE(served->listener.IsOpen());
    ASSERT_EQ(Bind(u"KelLoupeDll:" + name, &served->monitor), S_OK);
    Advise(served->monitor.get(), served->sink.get());
    DWORD error = 0;
    served->writer = served->listener.Accept(&error);
    ASSERT_TRUE(served->writer.IsOpen()) << error;
    std::vector<BYTE> message = MessageOf(MakeItem({.description = name}).get());
    ASSERT_EQ(served->writer.Write(message.data(), message.size()), ERROR_SUCCESS);
    ASSERT_TRUE(PumpUntil([&] { return served->sink->items.size() == 1; }));
  };
  Served first, second;
  ASSERT_NO_FATAL_FAILURE(serve(u"First", &first));  // whatever the process starts once, on a first bind
  const std::size_t threads = ThreadCount();
  ASSERT_NO_FATAL_FAILURE(serve(u"Second", &second));
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(DescriptionOf(second.sink->items[0].get()), u"Second");
}

TEST_F(Monitor, UnadvisingInsideAnEventLeavesTheOtherSinksServed) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  auto leaving = NewSink();
  auto staying = NewSink();
  DWORD leavingCookie = Advise(monitor.get(), leaving.get());
  Advise(monitor.get(), staying.get());
  leaving->onItem = [&](IKelLoupeLogItem*) { EXPECT_EQ(Unadvise(monitor.get(), leavingCookie), S_OK); };
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"one"});
  Publish({.description = u"two"});
  ASSERT_TRUE(PumpUntil([&] { return staying->items.size() == 2; }));
  EXPECT_EQ(leaving->items.size(), 1u);
}

// Items that arrive together are delivered as one batch; a sink that changes the connections from inside an
// event changes them from the next sink on: one it unadvised gets nothing more, one advised into a slot past
// the item's slot count starts with the next item, and a new sink's filter is asked for and applied.
TEST_F(Monitor, SinksChangedFromInsideAnEventTakeEffectWithinTheBatch) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  auto changer = NewSink(), staying = NewSink(), removed = NewSink(), last = NewSink();
  auto filtered = NewSink(), beyond = NewSink();
  filtered->filterAnswer = kel::Variant::Str(u"Sev=2");
  Advise(monitor.get(), changer.get());
  Advise(monitor.get(), staying.get());
  DWORD removedCookie = Advise(monitor.get(), removed.get());
  Advise(monitor.get(), last.get());  // four slots, all taken
  changer->onItem = [&](IKelLoupeLogItem*) {
    if (changer->items.size() != 1) return;
    EXPECT_EQ(Unadvise(monitor.get(), removedCookie), S_OK);
    Advise(monitor.get(), filtered.get());  // the slot just emptied
    Advise(monitor.get(), beyond.get());    // a fifth slot
  };
  ASSERT_TRUE(WaitForReader());
  Publish({.description = u"one", .severity = 1});
  Publish({.description = u"two", .severity = 2});
  Publish({.description = u"three", .severity = 1});
  ASSERT_TRUE(PumpUntil([&] { return last->items.size() == 3; }));
  const std::vector<std::u16string> all{u"one", u"two", u"three"};
  EXPECT_EQ(changer->Descriptions(), all);
  EXPECT_EQ(staying->Descriptions(), all);
  EXPECT_EQ(last->Descriptions(), all);
  EXPECT_TRUE(removed->items.empty());
  EXPECT_EQ(filtered->Descriptions(), std::vector<std::u16string>{u"two"});
  EXPECT_EQ(filtered->filterCalls, 1);
  EXPECT_EQ(beyond->Descriptions(), (std::vector<std::u16string>{u"two", u"three"}));
}

TEST_F(Monitor, ConnectionPointRules) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(monitor.As(&container), S_OK);
  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, point.Put()), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(container->FindConnectionPoint(DIID__IKelLoupeEvents, point.Put()), S_OK);
  IID iid{};
  EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID__IKelLoupeEvents);

  DWORD cookie = 0;
  EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
  ComPtr<IStream> notASink;
  CreateStreamOnHGlobal(nullptr, TRUE, notASink.Put());
  EXPECT_EQ(point->Advise(notASink.get(), &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  auto sink = NewSink();
  EXPECT_EQ(point->Advise(sink.get(), &cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
  ComPtr<IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(connections.Put()), S_OK);
  CONNECTDATA data[2]{};
  ULONG fetched = 0;
  EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, 1u);
  data[0].pUnk->Release();
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
}

TEST_F(Monitor, BindingsOfOneSourceShareOneMonitorUntilTheLastRelease) {
  StartSource();
  ComPtr<IKelLoupe> a, b, c, d;
  ASSERT_EQ(Bind(u"KelLoupeDll://./App", &a), S_OK);
  const std::u16string folder = kel::ToUtf16(world_.Root().string());
  ASSERT_EQ(Bind(u"KelLoupeDll://./APP,0," + folder, &b), S_OK);  // another case, other options: the same object
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &c), S_OK);
  ASSERT_EQ(Bind(u"KelLoupe://./app", &d), S_OK);          // the "KelLoupe:" scheme reaches the same table
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), c.get());
  EXPECT_EQ(a.get(), d.get());
  ASSERT_TRUE(WaitForReader());
  a = b = c = d = nullptr;
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
  ComPtr<IKelLoupe> fresh;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &fresh), S_OK);  // opens the data pipe again
  EXPECT_TRUE(WaitForReader());
}

TEST_F(Monitor, IsItsOwnMoniker) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll://./App,0," + kel::ToUtf16(world_.Root().string()), &monitor), S_OK);
  ComPtr<IMoniker> moniker;
  ASSERT_EQ(monitor.As(&moniker), S_OK);
  LPOLESTR name = nullptr;
  ASSERT_EQ(moniker->GetDisplayName(nullptr, nullptr, &name), S_OK);
  EXPECT_EQ(std::u16string(name), u"//App");
  CoTaskMemFree(name);
  ComPtr<IMoniker> reduced;
  EXPECT_EQ(moniker->Reduce(nullptr, 0, nullptr, reduced.Put()), MK_S_REDUCED_TO_SELF);
  EXPECT_EQ(reduced.get(), moniker.get());
  ComPtr<IKelLoupe> bound;
  EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_PPV_ARGS(bound.Put())), S_OK);
  EXPECT_EQ(bound.get(), monitor.get());
  EXPECT_EQ(moniker->IsEqual(moniker.get()), S_OK);
  DWORD kind = 99;
  EXPECT_EQ(moniker->IsSystemMoniker(&kind), S_FALSE);
  EXPECT_EQ(kind, 0u);
  CLSID id{};
  EXPECT_EQ(moniker->GetClassID(&id), S_OK);
  EXPECT_EQ(id, CLSID_KelLoupeMoniker);

  ComPtr<IProvideClassInfo2> info;
  ASSERT_EQ(monitor.As(&info), S_OK);
  GUID guid{};
  EXPECT_EQ(info->GetGUID(1, &guid), S_OK);
  EXPECT_EQ(guid, DIID__IKelLoupeEvents);
  EXPECT_EQ(info->GetGUID(2, &guid), E_FAIL);
  EXPECT_EQ(guid, GUID_NULL);
  ComPtr<ITypeInfo> classInfo;
  EXPECT_EQ(info->GetClassInfo(classInfo.Put()), S_OK);

  kel::Bstr server, source;
  EXPECT_EQ(monitor->get_Server(server.Put()), S_OK);
  EXPECT_EQ(monitor->get_Source(source.Put()), S_OK);
  EXPECT_EQ(server.View(), u".");
  EXPECT_EQ(source.View(), u"App");
  EXPECT_EQ(monitor->get_Server(nullptr), E_POINTER);
}

TEST_F(Monitor, CannotBeCreatedWithoutBinding) {
  ComPtr<IUnknown> object;
  EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_KelLoupe, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(object.Put()))));
  ComPtr<IClassFactory> factory;
  EXPECT_TRUE(FAILED(CoGetClassObject(CLSID_KelLoupe, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(factory.Put()))));
}

TEST_F(Monitor, ReleaseReturnsPromptlyWhileTheSourceWritesFlatOut) {
  // The source skips items for a reader that falls behind rather than dropping it: on a loaded machine the
  // flood would otherwise cut the monitor off before its first read.
  StartSource(u"App", Warnings::Silent);
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  auto sink = NewSink();
  Advise(monitor.get(), sink.get());
  ASSERT_TRUE(WaitForReader());

  struct Flood {
    explicit Flood(kel::logsource::LogSource& source) {
      thread = std::thread([this, &source] {
        std::vector<BYTE> message = MessageOf(MakeItem({.description = u"flood"}).get());
        while (writing) source.Publish(message);
      });
    }
    ~Flood() {
      writing = false;
      thread.join();
    }
    std::atomic<bool> writing{true};
    std::thread thread;
  } flood(*source_);
  ASSERT_TRUE(PumpUntil([&] { return !sink->items.empty(); }));
  EXPECT_EQ(WindowCount(GetCurrentThreadId()), 1u);
  ULONGLONG started = GetTickCount64();
  monitor = nullptr;
  EXPECT_LT(GetTickCount64() - started, kStopBoundMs);
  EXPECT_EQ(WindowCount(GetCurrentThreadId()), 0u);
}

TEST_F(Monitor, ALastReleaseOnAnotherThreadLeavesTheBindingThreadNothingToReach) {
  StartSource();
  auto sink = NewSink();
  ComPtr<IKelLoupe> handedOver;
  kel::win::UniqueHandle bound(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  kel::win::UniqueHandle released(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> sendPending{false};
  std::size_t windowsWhileBound = 0;
  std::size_t windowsAfterPumping = 99;
  // Thread A binds in the multithreaded apartment, advises a sink and then does not pump while items come.
  std::thread bindingThread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IKelLoupe> monitor;
    EXPECT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
    if (monitor) Advise(monitor.get(), sink.get());
    windowsWhileBound = WindowCount(GetCurrentThreadId());
    pollfd queue{kel::win::GetQueueEventFd(), POLLIN, 0};
    handedOver = std::move(monitor);
    SetEvent(bound.get());
    // The items wait for this thread's queue to be served.
    sendPending = poll(&queue, 1, 10000) == 1;
    WaitForSingleObject(released.get(), 10000);
    // Pumping again serves that send, then whatever follows, until the monitor's window is gone.
    PumpUntil([] { return WindowCount(GetCurrentThreadId()) == 0; });
    windowsAfterPumping = WindowCount(GetCurrentThreadId());
    CoUninitialize();
  });
  EXPECT_EQ(WaitForSingleObject(bound.get(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(WaitForReader());
  for (int i = 0; i < 3; ++i) Publish({.description = u"unpumped"});
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return sendPending.load(); }));

  // The last reference goes on this thread, B: it cannot destroy A's window, yet returns within the stop's
  // two bounded waits, and A may pump safely afterwards.
  ULONGLONG started = GetTickCount64();
  handedOver = nullptr;
  ULONGLONG took = GetTickCount64() - started;
  SetEvent(released.get());
  bindingThread.join();
  EXPECT_LT(took, kStopBoundMs);
  EXPECT_EQ(windowsWhileBound, 1u);
  EXPECT_EQ(windowsAfterPumping, 0u);
  EXPECT_TRUE(sink->items.empty());  // nothing was delivered on a thread other than A, nor after the release
  // The source's writer sees the reader's end on its own thread.
  EXPECT_TRUE(kel::testing::WaitUntil([&] { return source_->ReaderCount() == 0; }));
}

}  // namespace

namespace {

TEST_F(Monitor, RegistrationWritesTheClassAndBothProgIds) {
  kel::win::RegistryKey key;
  std::u16string value;
  for (const char16_t* progId : {u"KelLoupeDll\\CLSID", u"KelLoupe\\CLSID"}) {
    ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, progId), ERROR_SUCCESS) << kel::ToUtf8(progId);
    ASSERT_EQ(key.GetString(u"", &value), ERROR_SUCCESS);
    EXPECT_EQ(value, u"{DABD6004-1998-11D1-B9E5-00805FCD9693}");
  }
  const std::u16string clsidKey = u"CLSID\\{DABD6004-1998-11D1-B9E5-00805FCD9693}";
  ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32"), ERROR_SUCCESS);
  ASSERT_EQ(key.GetString(u"ThreadingModel", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"Both");
  ASSERT_EQ(key.GetString(u"", &value), ERROR_SUCCESS);
  EXPECT_TRUE(value.ends_with(u"/libKelLoupe.so"));
  ASSERT_EQ(key.Open(HKEY_CLASSES_ROOT, clsidKey + u"\\TypeLib"), ERROR_SUCCESS);
  ASSERT_EQ(key.GetString(u"", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"{DABDC000-1998-11D1-B9E5-00805FCD9693}");
  EXPECT_EQ(key.Open(HKEY_CLASSES_ROOT, clsidKey + u"\\Programmable"), ERROR_SUCCESS);
}

TEST_F(Monitor, TheLibraryCanUnloadOnlyWithoutLiveMonitors) {
  StartSource();
  ComPtr<IKelLoupe> monitor;
  ASSERT_EQ(Bind(u"KelLoupeDll:App", &monitor), S_OK);
  void* library = dlopen((kel::testing::BinDir() / "libKelLoupe.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);
  monitor = nullptr;
  CoFreeUnusedLibraries();  // lets go of the class objects activation keeps for speed
  EXPECT_EQ(canUnload(), S_OK);
  dlclose(library);
}

}  // namespace
