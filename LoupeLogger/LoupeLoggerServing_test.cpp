// The LoupeLogger server under its clients: several at once, one killed in the middle of its calls, and its
// idle exit right after the last call. The logger is the executable the private bus starts; a real monitor
// watches the source LoupeLogger and the log file is read back.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "LoupeLogger/KelLoupeLogger.h"
#include "LoupeLogger/LoggerTestSupport.h"
#include "outside/KelServiceManager/PublishTestSupport.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/DispatchCall.h"
#include "platform/com/Variant.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Text.h"

namespace kel::logger {
namespace {

using testing::ChildProcess;

ComPtr<IKelLoupeLogger> CreateLogger() {
  ComPtr<IKelLoupeLogger> logger;
  HRESULT hr = CoCreateInstance(CLSID_KelLoupeLogger, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(logger.Put()));
  EXPECT_EQ(hr, S_OK) << ToUtf8(com::LastActivationMessage());
  return logger;
}

class LoupeLoggerServing : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = test::BusWithLogger(world_); }

  // Connects watcher to the logger's source; it has every item of the calls made from then on.
  static void Watch(IKelLoupeLogger* logger, test::SourceWatcher* watcher) {
    ASSERT_TRUE(logger);
    ASSERT_EQ(watcher->Connect(u"LoupeLogger"), S_OK);
    ASSERT_TRUE(watcher->Synchronize([&](const std::u16string& text) { logger->LogMessage(Bstr(text).get()); }));
  }
  // The descriptions of the records in the log file, without the watcher's markers.
  std::vector<std::string> LoggedDescriptions() {
    std::vector<std::string> out;
    for (const auto& record : test::LogRecords(world_.ErrorLog())) {
      std::string description = test::FirstDescription(record);
      if (!description.starts_with("watcher ")) out.push_back(std::move(description));
    }
    return out;
  }
  // The logger's process, from its records; 0 before it has written one.
  long LoggerPid() {
    auto records = test::LogRecords(world_.ErrorLog());
    return records.empty() ? 0 : static_cast<long>(records.back().NumberOf("pid"));
  }
  static bool Ended(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

  // A short idle time, set before the bus starts: the servers it starts take its environment.
  test::ScopedVariable idle_{"KEL_IDLE_EXIT_MS", "300"};
  testing::PrivateWorld world_;
  std::unique_ptr<testing::PrivateBus> bus_;
};

// Each client's calls arrive in its order, every call is one line and one item, the file and the source agree
// line for item, and the lines of the last calls are there once the server has left on its idle time.
TEST_F(LoupeLoggerServing, ClientsCallingAtOnceGetEveryRecordInTheirOrderAndTheIdleExitKeepsTheLast) {
  constexpr int kClients = 4;
  constexpr int kCalls = 300;
  std::vector<std::string> items;
  testing::OnApartment([&] {
    ComPtr<IKelLoupeLogger> own = CreateLogger();
    test::SourceWatcher watcher;
    ASSERT_NO_FATAL_FAILURE(Watch(own.get(), &watcher));

    // The clients call while this thread takes their items; the sentinel follows the last of their calls.
    std::thread driver([] {
      std::vector<std::thread> clients;
      for (int k = 0; k < kClients; ++k) {
        // Half of them late bound through IDispatch, as a script (and loupe-log) calls.
        clients.emplace_back([k] {
          testing::OnApartment([k] {
            ComPtr<IKelLoupeLogger> logger = CreateLogger();
            ASSERT_TRUE(logger);
            ComPtr<IDispatch> dispatch = logger.As<IDispatch>();
            for (int i = 0; i < kCalls; ++i) {
              const Bstr text(ToUtf16("client " + std::to_string(k) + " call " + std::to_string(i)));
              HRESULT hr = k % 2 ? com::InvokeByDispid(dispatch.get(), 1, {Variant::Str(text.View())})
                                 : logger->LogMessage(text.get());
              ASSERT_EQ(hr, S_OK) << "client " << k << " call " << i;
            }
          });
        });
      }
      for (std::thread& client : clients) client.join();
      testing::OnApartment([] {
        ComPtr<IKelLoupeLogger> logger = CreateLogger();
        ASSERT_TRUE(logger);
        EXPECT_EQ(logger->LogMessage(Bstr(u"sentinel").get()), S_OK);
      });
    });
    for (const auto& item : watcher.Until(u"sentinel")) items.push_back(ToUtf8(test::DescriptionOf(item.get())));
    driver.join();
  });

  ASSERT_EQ(items.size(), static_cast<std::size_t>(kClients * kCalls));
  std::map<int, int> next;  // per client, the call it must come to next
  for (const std::string& text : items) {
    int k = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "client %d call %d", &k, &i), 2) << text;
    EXPECT_EQ(i, next[k]++) << "out of order: " << text;
  }
  // Every client has let go: the server leaves, and nothing it was given is lost on the way out.
  const long pid = LoggerPid();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return Ended(pid); }, std::chrono::seconds(20))) << "the logger stays";
  std::vector<std::string> logged = LoggedDescriptions();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "sentinel");
  logged.pop_back();
  EXPECT_EQ(logged, items);
}

// A client killed in the middle of its calls leaves whole lines only, each of its records in the file is also
// on the source, the server goes on serving the others and still leaves once they are gone.
TEST_F(LoupeLoggerServing, AClientKilledMidCallLeavesWholeRecordsAndTheServerServingTheOthers) {
  testing::OnApartment([&] {
    ComPtr<IKelLoupeLogger> own = CreateLogger();
    test::SourceWatcher watcher;
    ASSERT_NO_FATAL_FAILURE(Watch(own.get(), &watcher));

    auto killed = ChildProcess::Start(testing::BinDir() / "loupe-log",
                                      {"--repeat", "1000000", "message", "from the killed client"},
                                      world_.Root() / "killed");
    std::size_t seen = 0;
    while (seen < 50) {  // well into its calls, which follow one another without a pause
      ComPtr<IKelLoupeLogItem> item = watcher.Next();
      ASSERT_TRUE(item) << "the killed client's calls do not arrive";
      ASSERT_EQ(test::DescriptionOf(item.get()), u"from the killed client");
      ++seen;
    }
    ::kill(killed.Pid(), SIGKILL);
    EXPECT_EQ(killed.Wait(), 128 + SIGKILL);

    ASSERT_EQ(own->LogMessage(Bstr(u"after the kill").get()), S_OK);
    for (const auto& item : watcher.Until(u"after the kill")) {
      EXPECT_EQ(test::DescriptionOf(item.get()), u"from the killed client");
      ++seen;
    }
    std::vector<std::string> logged = LoggedDescriptions();  // every line parses
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "after the kill");
    logged.pop_back();
    EXPECT_EQ(logged, std::vector<std::string>(seen, "from the killed client"));
  });
  const long pid = LoggerPid();
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return Ended(pid); }, std::chrono::seconds(20)))
      << "the killed client's objects keep the logger";
}

}  // namespace
}  // namespace kel::logger
