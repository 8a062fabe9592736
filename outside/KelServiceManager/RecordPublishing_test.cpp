// A started service manager publishes its records on a real log source, watched by a real monitor.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <sstream>

#include "outside/KelServiceManager/Json.h"
#include "common/CoKelErrorInfo.h"
#include "common/ReportErrorToLog.h"
#include "interfaces/KelServiceManager.h"
#include "protocol/LoupePipeNames.h"
#include "outside/KelServiceManager/CoKelServiceManager.h"
#include "outside/KelServiceManager/PublishTestSupport.h"
#include "outside/KelServiceManager/RecordPublisher.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/ErrorInfo.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/File.h"
#include "platform/win/Handle.h"
#include "platform/win/Text.h"

namespace kel {
namespace {

using servicemanager::RecordPublisher;
using test::DescriptionOf;

constexpr GUID kMainClass = MakeGuid("{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}");
// The last component has to equal kSource, since the manager derives the source name from this key
// and the watcher connects by that name.
constexpr char16_t kKey[] = u"Software\\Tessaly\\PublishTest";
constexpr char16_t kSource[] = u"PublishTest";

// Sends one record down the path a component uses: build it, then hand it to ReportErrorToLog,
// which reaches the started manager. The default code has top bits 01, so it is informational. The
// properties are named Param1, Param2 and so on, each with a 30-character value; they serve to
// make a record large.
void Log(std::u16string_view description, DWORD code = 0x40001081, std::size_t properties = 0) {
  ComPtr<CoKelErrorInfo> error;
  ASSERT_EQ(CoKelErrorInfo::Create(&error), S_OK);
  error->SetInfo(8, code, S_OK);
  error->ResetAndAddEntry(kMainClass, GUID_NULL, u"Log", u"RecordPublishing_test.cpp", 1, description);
  for (std::size_t i = 0; i < properties; ++i) {
    error->AddProperty(u"Param" + ToUtf16(std::to_string(i + 1)), std::u16string(30, u'v'));
  }
  ReportErrorToLog(error.get());
}


// Gives each test its own private world, with the kit's components registered and a service
// manager created but not yet started. Tests call StartPublishing themselves.
class RecordPublishing : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
    ASSERT_EQ(CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager_.Put())),
              S_OK);
  }
  // Terminate may come a second time here, after a test that has already called it, so its result
  // is not checked. The manager must be released before CoUninitialize ends the apartment it lives
  // in.
  void TearDown() override {
    if (manager_) manager_->Terminate();
    manager_.Reset();
    CoUninitialize();
  }
  void StartPublishing() {
    Bstr key(kKey);
    ASSERT_EQ(manager_->Initialize(nullptr, key.get()), S_OK);
    ASSERT_EQ(manager_->Start(), S_OK);
    // Connecting comes after Start, because the source is served only while the manager is
    // started.
    ASSERT_EQ(watcher_.Connect(kSource), S_OK);
    // The watcher gets Log as its way to send marker records through the same path as the test's
    // own. Those markers also land in the log file, so tests look at the end of the file or filter
    // it instead of counting all its records.
    ASSERT_TRUE(watcher_.Synchronize([](const std::u16string& text) { Log(text); }));
  }

  // Declared first, so it is destroyed last, after the watcher and the manager pointer that work
  // inside it.
  testing::PrivateWorld world_;
  ComPtr<IKelServiceManager> manager_;
  test::SourceWatcher watcher_;
};

TEST(RecordPublisherName, IsTheLastComponentOfTheRegistryKey) {
  struct Case {
    std::u16string_view key, source;
  };
  // Trailing separators are dropped before the last one is searched for, and both slashes count. A
  // key of separators alone gives an empty name, which RecordPublisher::Open refuses with
  // E_INVALIDARG.
  for (const Case& c : {Case{u"Software\\Tessaly\\LoupeLogger", u"LoupeLogger"},
                        Case{u"Software\\Tessaly\\LoupeOutOfProcServer\\", u"LoupeOutOfProcServer"},
                        Case{u"Software/Tessaly/App", u"App"}, Case{u"Plain", u"Plain"}, Case{u"", u""},
                        Case{u"\\\\", u""}}) {
    EXPECT_EQ(RecordPublisher::SourceNameOf(c.key), c.source) << ToUtf8(c.key);
  }
}

TEST_F(RecordPublishing, EveryRecordBecomesAnItemOnTheSourceNamedAfterTheKey) {
  StartPublishing();
  ComPtr<CoKelErrorInfo> error;
  ASSERT_EQ(CoKelErrorInfo::Create(&error), S_OK);
  error->SetInfo(1, 0xC0047000, static_cast<HRESULT>(0x80070002));
  error->ResetAndAddEntry(kMainClass, GUID_NULL, u"RunPipeThread", u"PipeInstance.cpp", 88, u"Open pipe");
  error->AddProperty(u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App");
  ReportErrorToLog(error.get());
  // Top bits 10 make this a warning, severity 2, which is checked on the second item below.
  Log(u"second", 0x80001035);
  Log(u"sentinel");

  // Until returns what arrived before the sentinel and leaves the sentinel out: three records
  // logged, two items expected.
  auto items = watcher_.Until(u"sentinel");
  ASSERT_EQ(items.size(), 2u);
  test::ItemFields first = test::FieldsOf(items[0].get());
  EXPECT_EQ(first.server, u".");
  EXPECT_EQ(first.source, kSource);
  EXPECT_EQ(first.function, u"RunPipeThread");
  EXPECT_EQ(first.file, u"PipeInstance.cpp");
  EXPECT_EQ(first.clsid, GuidToString(kMainClass));
  EXPECT_EQ(first.description, u"Open pipe");
  EXPECT_EQ((std::tuple{first.severity, first.code, first.category, first.code32, first.resultCode, first.line}),
            (std::tuple<SHORT, SHORT, SHORT, LONG, LONG, LONG>{3, 0x7000, 1, static_cast<LONG>(0xC0047000),
                                                               static_cast<LONG>(0x80070002), 88}));
  EXPECT_EQ(first.parameters, (std::vector<std::pair<std::u16string, std::u16string>>{
                                  {u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App"}}));
  EXPECT_EQ(test::FieldsOf(items[1].get()).severity, 2);

  // The log file keeps every record, the markers included.
  EXPECT_EQ(test::FirstDescription(test::LogRecords(world_.ErrorLog()).back()), "sentinel");

  // Serving follows the manager's state: Stop ends it, a new Start opens the same name again, and
  // Terminate ends it without a Stop before it.
  ASSERT_EQ(manager_->Stop(), S_OK);
  EXPECT_FALSE(test::SourceIsServed(kSource));
  ASSERT_EQ(manager_->Start(), S_OK);  // publishing again
  EXPECT_TRUE(test::SourceIsServed(kSource));
  ASSERT_EQ(manager_->Terminate(), S_OK);
  EXPECT_FALSE(test::SourceIsServed(kSource));
}

TEST_F(RecordPublishing, ARecordTooLargeForOneMessageArrivesCutAndLeavesNoErrorObject) {
  StartPublishing();
  // The description alone takes 6000 bytes as UTF-16, and the 40 property values add 2400. The
  // publisher therefore has to go past its first, uncut budget. Which later budget fits is left
  // open: only a shortened description ending in the ellipsis is required.
  Log(std::u16string(3000, u'x'), 0x40001081, 40);
  Log(u"sentinel");
  auto items = watcher_.Until(u"sentinel");
  ASSERT_EQ(items.size(), 1u);
  std::u16string description = DescriptionOf(items[0].get());
  EXPECT_LT(description.size(), 3000u);
  EXPECT_TRUE(description.ends_with(u"\u2026"));
  ComPtr<IErrorInfo> left;
  // S_FALSE means the thread has no error object. The attempts that were too large may set one,
  // and Publish has to put back the state it found, here none.
  EXPECT_EQ(GetErrorInfo(0, left.Put()), S_FALSE);
  // The log file has the whole record.
  auto records = test::LogRecords(world_.ErrorLog());
  ASSERT_GE(records.size(), 2u);
  // The sentinel is the last record in the file, so the large one is next to last.
  EXPECT_EQ(test::FirstDescription(records[records.size() - 2]).size(), 3000u);
}

TEST_F(RecordPublishing, RecordsFromManyThreadsAllArriveInEachThreadsOrderAndStopMayComeAnyTime) {
  StartPublishing();
  constexpr int kThreads = 4, kEach = 300;
  // Each worker enters the apartment itself and logs texts such as "2 17", its thread number and
  // its own running count.
  auto logFrom = [](int thread) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int i = 0; i < kEach; ++i) Log(ToUtf16(std::to_string(thread) + " " + std::to_string(i)));
    CoUninitialize();
  };
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(logFrom, t);
    for (auto& t : threads) t.join();
  }
  Log(u"sentinel");
  auto items = watcher_.Until(u"sentinel");
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the count expected from thread t. Items of different threads may interleave freely,
  // but within one thread they must arrive without gaps or swaps.
  std::vector<int> next(kThreads, 0);
  for (const auto& item : items) {
    std::string text = ToUtf8(DescriptionOf(item.get()));
    // Takes the thread number from a single digit, as does the filter on the log file below, so
    // kThreads must not exceed 10.
    int thread = text[0] - '0';
    ASSERT_EQ(text, std::to_string(thread) + " " + std::to_string(next[thread])) << "out of order";
    ++next[thread];
  }

  // Stopping while other threads log: their records reach the file, publishing ends cleanly.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(logFrom, t);
  // Stop runs while the workers may still be logging, so how many of these items reach the source
  // is not fixed. The log file gives the exact count instead.
  EXPECT_EQ(manager_->Stop(), S_OK);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(test::SourceIsServed(kSource));
  std::size_t fromThreads = 0;
  for (const auto& record : test::LogRecords(world_.ErrorLog())) {
    std::string description = test::FirstDescription(record);
    // Picks out the workers' records by the blank after the digit; the shortest, "0 0", has three
    // characters. "sentinel" does not match.
    if (description.size() > 2 && description[1] == ' ') ++fromThreads;
  }
  // Two rounds of 4 threads with 300 records each: 2400.
  EXPECT_EQ(fromThreads, static_cast<std::size_t>(2 * kThreads * kEach));
}

TEST_F(RecordPublishing, ASecondProcessWithTheSameKeyWarnsOnceAndPublishesNothing) {
  StartPublishing();
  auto helper = testing::ChildProcess::Start(testing::BinDir() / "servicemanager_publish_helper",
                                             {ToUtf8(kKey), "from the helper 1", "from the helper 2"},
                                             world_.Root() / "helper");
  // The helper exits with 4 when Start fails, so a 0 also shows that a source name already taken
  // does not stop the manager from starting.
  ASSERT_EQ(helper.Wait(), 0);
  Log(u"sentinel");
  EXPECT_TRUE(watcher_.Until(u"sentinel").empty());

  std::vector<errorlog::JsonValue> fromHelper;
  for (auto& record : test::LogRecords(world_.ErrorLog())) {
    // Both processes write to the same log file; the process id tells their records apart.
    if (record.NumberOf("pid") == helper.Pid()) fromHelper.push_back(std::move(record));
  }
  // One warning and the two texts: the failed opening is reported once, not again for each record.
  ASSERT_EQ(fromHelper.size(), 3u);
  const errorlog::JsonValue& warning = fromHelper[0];
  EXPECT_EQ(warning.TextOf("code"), "0x80002001");
  EXPECT_EQ(warning.TextOf("result"), "0x80070005");  // E_ACCESSDENIED: another process serves the source
  EXPECT_EQ(test::FirstDescription(warning), "Open log source");
  EXPECT_EQ(warning.Find("properties")->items.at(0).TextOf("value"), ToUtf8(kSource));
  EXPECT_EQ(test::FirstDescription(fromHelper[1]), "from the helper 1");
  EXPECT_EQ(test::FirstDescription(fromHelper[2]), "from the helper 2");
}

}  // namespace
}  // namespace kel
