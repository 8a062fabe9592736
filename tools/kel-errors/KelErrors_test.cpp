// From a failing method to what the user reads: a method in the logging form fails, the service manager
// appends one JSON line to the private error log, and kel-errors shows it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/KelError.h"
#include "outside/KelServiceManager/ErrorLogFile.h"
#include "outside/KelServiceManager/Json.h"
#include "outside/KelServiceManager/ServiceManagerTestSupport.h"
#include "platform/com/Apartment.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/LastError.h"

namespace kel {
namespace {

namespace fs = std::filesystem;

// The first test expects this same text back as the clsid of the logged entry.
constexpr GUID kPipeInstance = MakeGuid("{DABD6008-1998-11D1-B9E5-00805FCD9693}");

// Set by RunPipeThread on each call, so a test can compare the logged line number without a fixed
// number that every edit would shift.
int g_raiseLine = 0;

// A thread body of the out-of-process server: its errors go to the error log.
HRESULT RunPipeThread(std::u16string_view pipeName) {
  KelErrorContext ctx(kPipeInstance, u"RunPipeThread");
  // The body ends by throwing. The caller gets E_FAIL, while the Windows error behind it goes to
  // the log as the record's result.
  return KelLoggingMethod(ctx, [&]() -> HRESULT {
    // Set just before the throw, which picks up the thread's last error: ERROR_FILE_NOT_FOUND is 2
    // and becomes 0x80070002 in the record.
    SetLastError(ERROR_FILE_NOT_FOUND);
    // Must stay directly above the throw; a line put between them makes the recorded number wrong.
    g_raiseLine = __LINE__ + 1;
    KelThrowLastError(ctx, code::kOpenFailed, u"Open pipe", {{u"Pipe Name", pipeName}});
  });
}

using kel::testing::ReadAll;

// With "\n" as what, this is the number of complete records in a log or in JSON output.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Gives each test a private world with its own error log and a registered service manager. Tests
// raise failures in this process through RunPipeThread, then start the real kel-errors program and
// compare what it prints. world_ is declared before library_, so it is built first and destroyed
// last.
class KelErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A fatal failure here keeps the test body from running, so no test goes on without the
    // service manager.
    ASSERT_EQ(library_.Registered(), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  // With modesBind, kel-errors run by root goes without the capabilities that let root read and write a
  // file whatever its mode (setpriv drops them), so a read-only file is read-only for it as for anyone.
  std::string Run(std::vector<std::string> args, int exitCode = 0, bool modesBind = false) {
    // Each run captures to its own files, numbered from 0; a test that reads a capture itself
    // relies on that, as with run0.err.
    fs::path capture = world_.Root() / ("run" + std::to_string(runs_++));
    fs::path program = testing::BinDir() / "kel-errors";
    // Only root needs the wrapper, since file modes already bind other users. The tool's own
    // arguments stay behind the inserted ones, giving setpriv, its option, "--", the program and
    // then args.
    if (modesBind && ::geteuid() == 0) {
      args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", "--", program.string()});
      program = "/usr/bin/setpriv";
    }
    auto child = testing::ChildProcess::Start(program, args, capture);
    // The wait comes before the captures are read, so they hold the whole output.
    EXPECT_EQ(child.Wait(), exitCode) << ReadAll(capture.string() + ".err");
    lastErr_ = ReadAll(capture.string() + ".err");
    return ReadAll(capture.string() + ".out");
  }

  testing::PrivateWorld world_;
  test::RegisteredServiceManager library_;
  int runs_ = 0;
  std::string lastErr_;  // of the last Run
};

TEST_F(KelErrors, ALoggedFailureIsOneJsonLineThatTheReaderShows) {
  EXPECT_EQ(RunPipeThread(u"\\\\.\\pipe\\KelLoupe_App"), E_FAIL);
  ComPtr<IErrorInfo> left;
  // Takes the thread's error object; it must be empty, because a failure that went to the log is
  // not also left for the caller.
  GetErrorInfo(0, left.Put());
  EXPECT_FALSE(left);

  std::string log = ReadAll(world_.ErrorLog());
  ASSERT_EQ(Count(log, "\n"), 1u) << log;
  ASSERT_EQ(log.back(), '\n');
  // The line end is cut off for the parser, which gets the record alone.
  std::string line = log.substr(0, log.size() - 1);
  auto record = errorlog::ParseJson(line);
  ASSERT_TRUE(record) << line;
  EXPECT_EQ(record->TextOf("result"), "0x80070002");
  // The top two bits of 0xC0047000 are both set, which is why the text form below says "error".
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

  // JSON output is the stored line byte for byte, line end included.
  EXPECT_EQ(Run({"--json"}), log);
}

TEST_F(KelErrors, PrintsOnlyTheNewestRecords) {
  for (auto name : {u"first", u"second", u"third"}) RunPipeThread(name);
  std::string text = Run({"-n", "2"});
  EXPECT_EQ(text.find("Pipe Name = first"), std::string::npos) << text;
  // The newest two are chosen, but they are printed oldest first.
  EXPECT_LT(text.find("Pipe Name = second"), text.find("Pipe Name = third")) << text;
  EXPECT_EQ(Count(Run({"--json", "-n", "1"}), "\n"), 1u);
}

TEST_F(KelErrors, FollowPrintsRecordsAsTheyAreWritten) {
  RunPipeThread(u"before");
  fs::path capture = world_.Root() / "follow";
  auto child = testing::ChildProcess::Start(testing::BinDir() / "kel-errors", {"--follow", "--json"}, capture);
  fs::path out = capture.string() + ".out";
  // The second failure is raised only after the first record has been printed, so "after" can
  // reach the output only by following the log.
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(ReadAll(out), "\n") == 1; }));
  RunPipeThread(u"after");
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(ReadAll(out), "\n") == 2; })) << ReadAll(out);
  std::string seen = ReadAll(out);
  EXPECT_LT(seen.find("before"), seen.find("after"));
  child.Terminate();
  // Being told to terminate is the normal end of following, so the exit code is 0.
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(KelErrors, SaysSoWhenNothingWasReported) {
  EXPECT_EQ(Run({}), "");
  EXPECT_NE(ReadAll(world_.Root() / "run0.err").find("no error log"), std::string::npos);
}

// A log that cannot be read, or cannot be written so that nothing would ever be in it, is not "nothing
// reported".
TEST_F(KelErrors, ALogThatCannotBeReadOrWrittenIsAnError) {
  // Holds a complete line, so its mode is the only thing that keeps it from being shown.
  fs::path locked = world_.Root() / "locked.jsonl";
  std::ofstream(locked) << "{}\n";
  fs::permissions(locked, fs::perms::none);
  // A plain file where a folder is needed: opening errors.jsonl below it gives ENOTDIR, which the
  // reader counts as no log, so the message is about writing. The world's root, a folder itself,
  // can be opened and is refused as EISDIR instead.
  std::ofstream(world_.Root() / "plain") << "x";
  struct Case {
    fs::path file;
    std::string said;
  } cases[] = {
      {world_.Root(), "kel-errors: cannot read the error log " + world_.Root().string() + ": Is a directory\n"},
      {world_.Root() / "plain" / "errors.jsonl",
       "kel-errors: no error log at " + (world_.Root() / "plain" / "errors.jsonl").string() +
           ", and none can be written there (" + (world_.Root() / "plain").string() +
           " is not a folder): reported errors are lost\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run({"--file", c.file.string()}, 1), "");
    EXPECT_EQ(lastErr_, c.said);
  }
  EXPECT_EQ(Run({"--file", locked.string()}, 1, /*modesBind=*/true), "");
  EXPECT_EQ(lastErr_, "kel-errors: cannot read the error log " + locked.string() + ": Permission denied\n");
}

TEST_F(KelErrors, ALogThatCannotBeWrittenStillShowsItsRecordsAndWarns) {
  RunPipeThread(u"kept");
  // The record is written before the mode changes. Reading still works, so the tool shows it,
  // warns and exits with 0.
  fs::permissions(world_.ErrorLog(), fs::perms::owner_read);
  EXPECT_NE(Run({}, 0, /*modesBind=*/true).find("kept"), std::string::npos);
  EXPECT_EQ(lastErr_, "kel-errors: the error log " + world_.ErrorLog().string() +
                          " cannot be written (Permission denied): errors reported from now on are lost\n");
}

TEST_F(KelErrors, OutputThatCannotBeWrittenExitsWithOne) {
  RunPipeThread(u"one");
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--json"}, {"--help"}}) {
    fs::path capture = world_.Root() / ("full" + std::to_string(runs_++));
    // /dev/full opens normally but fails each write with ENOSPC. The link has to be in place
    // before the child starts, since its output is captured under that name.
    fs::create_symlink("/dev/full", capture.string() + ".out");
    auto child = testing::ChildProcess::Start(testing::BinDir() / "kel-errors", args, capture);
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(ReadAll(capture.string() + ".err"), "kel-errors: write error: No space left on device\n");
  }
}

TEST_F(KelErrors, TextLetsNoTerminalControlThrough) {
  // Holds an escape sequence that sets a window title, the bell, the one-character C1 form of a
  // control sequence, and a line feed that would split the line.
  RunPipeThread(u"\u001B]0;title\u0007 \u009B2J\nnext");
  std::string text = Run({});
  EXPECT_NE(text.find("Pipe Name = \\x1B]0;title\\x07 \\u009B2J\\nnext\n"), std::string::npos) << text;
  std::string json = Run({"--json"});
  // JSON has its own escapes, with lower-case hex digits, and does not go through TerminalSafe.
  EXPECT_NE(json.find("\\u001b]0;title\\u0007 "), std::string::npos) << json;
}

// Two processes write far more than the cap; the log keeps the newest records of each, in order, across its
// rotated files, and kel-errors reads them as one log.
TEST_F(KelErrors, ReadsAcrossTheRotatedFilesOfSeveralWriters) {
  ::setenv("KEL_ERROR_LOG_MAX_SIZE", "64K", 1);
  constexpr int kRecords = 150;
  std::vector<testing::ChildProcess> writers;
  for (const char* tag : {"a", "b"}) {
    writers.push_back(testing::ChildProcess::Start(testing::BinDir() / "errorlog_append_helper",
                                                   {std::to_string(kRecords), tag, "600"},
                                                   world_.Root() / (std::string("writer-") + tag)));
  }
  // Both writers must be done before the sizes are added up, or the files could still grow or
  // rotate.
  for (auto& w : writers) ASSERT_EQ(w.Wait(std::chrono::seconds(60)), 0);
  ::unsetenv("KEL_ERROR_LOG_MAX_SIZE");
  std::uint64_t total = 0;
  // file_size throws for a file that is not there, so this also requires that the log has rotated
  // through all its files.
  for (int n = 0; n <= errorlog::kRotatedLogFiles; ++n) total += fs::file_size(errorlog::RotatedLogPath(world_.ErrorLog(), n));
  EXPECT_LE(total, 64u * 1024);
  // Far above the 300 records written, so the count cuts nothing off.
  std::string all = Run({"--json", "-n", "100000"});
  std::map<std::string, std::vector<int>> indexes;
  std::size_t lines = 0;
  for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
    auto record = errorlog::ParseJson(all.substr(at, end - at));
    ASSERT_TRUE(record);
    const auto& properties = record->Find("properties")->items;
    // The first property holds the writer's tag and the second the record's index, so each list
    // shows one writer's records in the order the log gives them.
    indexes[properties.at(0).TextOf("value")].push_back(std::stoi(properties.at(1).TextOf("value")));
  }
  EXPECT_GT(lines, 40u);
  ASSERT_FALSE(indexes.empty());
  for (auto& [tag, seen] : indexes) {
    // Only the oldest records are gone: what is left of each writer is its last ones, each once, in order.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kRecords - 1) << tag;
    // A gap, a repeat or a swap would each break the step of one; with the last index fixed at
    // 149, the list must be an unbroken tail.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << tag;
  }
}

}  // namespace
}  // namespace kel
