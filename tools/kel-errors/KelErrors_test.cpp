// From a failing method to what the user reads: a method in the logging form fails, the service manager
// appends one JSON line to the private error log, and kel-errors shows it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "outside/KelServiceManager/Json.h"
#include "outside/KelServiceManager/ServiceManagerTestSupport.h"
#include "platform/com/Apartment.h"
#include "common/KelError.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/LastError.h"

namespace kel {
namespace {

namespace fs = std::filesystem;

constexpr GUID kPipeInstance = MakeGuid("{DABD6008-1998-11D1-B9E5-00805FCD9693}");

int g_raiseLine = 0;

// A thread body of the out-of-process server: its errors go to the error log.
HRESULT RunPipeThread(std::u16string_view pipeName) {
  KelErrorContext ctx(kPipeInstance, u"RunPipeThread");
  return KelLoggingMethod(ctx, [&]() -> HRESULT {
    SetLastError(ERROR_FILE_NOT_FOUND);
    g_raiseLine = __LINE__ + 1;
    KelThrowLastError(ctx, code::kOpenFailed, u"Open pipe", {{u"Pipe Name", pipeName}});
  });
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KelErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(library_.Registered(), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  std::string Run(const std::vector<std::string>& args) {
    fs::path capture = world_.Root() / ("run" + std::to_string(runs_++));
    auto child = testing::ChildProcess::Start(testing::BinDir() / "kel-errors", args, capture);
    EXPECT_EQ(child.Wait(), 0);
    return ReadAll(capture.string() + ".out");
  }

  testing::PrivateWorld world_;
  test::RegisteredServiceManager library_;
  int runs_ = 0;
};

TEST_F(KelErrors, ALoggedFailureIsOneJsonLineThatTheReaderShows) {
  EXPECT_EQ(RunPipeThread(u"\\\\.\\pipe\\KelLoupe_App"), E_FAIL);
  ComPtr<IErrorInfo> left;
  GetErrorInfo(0, left.Put());
  EXPECT_FALSE(left);

  std::string log = ReadAll(world_.ErrorLog());
  ASSERT_EQ(Count(log, "\n"), 1u) << log;
  ASSERT_EQ(log.back(), '\n');
  std::string line = log.substr(0, log.size() - 1);
  auto record = errorlog::ParseJson(line);
  ASSERT_TRUE(record) << line;
  EXPECT_EQ(record->TextOf("result"), "0x80070002");
  EXPECT_EQ(record->TextOf("code"), "0xC0047000");
  EXPECT_EQ(record->NumberOf("category"), 1);
  const auto& entry = record->Find("entries")->items.at(0);
  EXPECT_EQ(entry.TextOf("clsid"), "{DABD6008-1998-11D1-B9E5-00805FCD9693}");
  EXPECT_EQ(entry.TextOf("file"), "KelErrors_test.cpp");
  EXPECT_EQ(entry.NumberOf("line"), g_raiseLine);

  std::string text = Run({});
  EXPECT_NE(text.find("error 0xC0047000, category 1: 0x80070002"), std::string::npos) << text;
  EXPECT_NE(text.find("at RunPipeThread (KelErrors_test.cpp:" + std::to_string(g_raiseLine) + "): Open pipe"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Pipe Name = \\\\.\\pipe\\KelLoupe_App"), std::string::npos) << text;

  EXPECT_EQ(Run({"--json"}), log);
}

TEST_F(KelErrors, PrintsOnlyTheNewestRecords) {
  for (auto name : {u"first", u"second", u"third"}) RunPipeThread(name);
  std::string text = Run({"-n", "2"});
  EXPECT_EQ(text.find("Pipe Name = first"), std::string::npos) << text;
  EXPECT_LT(text.find("Pipe Name = second"), text.find("Pipe Name = third")) << text;
  EXPECT_EQ(Count(Run({"--json", "-n", "1"}), "\n"), 1u);
}

TEST_F(KelErrors, FollowPrintsRecordsAsTheyAreWritten) {
  RunPipeThread(u"before");
  fs::path capture = world_.Root() / "follow";
  auto child = testing::ChildProcess::Start(testing::BinDir() / "kel-errors", {"--follow", "--json"}, capture);
  fs::path out = capture.string() + ".out";
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(ReadAll(out), "\n") == 1; }));
  RunPipeThread(u"after");
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(ReadAll(out), "\n") == 2; })) << ReadAll(out);
  std::string seen = ReadAll(out);
  EXPECT_LT(seen.find("before"), seen.find("after"));
  child.Terminate();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(KelErrors, SaysSoWhenNothingWasReported) {
  EXPECT_EQ(Run({}), "");
  EXPECT_NE(ReadAll(world_.Root() / "run0.err").find("no error log"), std::string::npos);
}

}  // namespace
}  // namespace kel
