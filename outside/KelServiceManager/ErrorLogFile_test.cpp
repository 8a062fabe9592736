/*
 * Tests where the error log lies, how large it may grow, and how lines are appended and rotated,
 * mostly by calling the functions directly on files in a private folder. The path and the cap are
 * read from the environment at each call, so ScopedEnv steers them at once and puts the old values
 * back. The last test goes through the whole reporting path from several processes.
 */
#include "outside/KelServiceManager/ErrorLogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "outside/KelServiceManager/Json.h"
#include "outside/KelServiceManager/ServiceManagerTestSupport.h"
#include "platform/testing/PrivateWorld.h"

namespace kel::errorlog {
namespace {

namespace fs = std::filesystem;

// A last line without its newline gets a marker, so a comparison with the expected text fails
// instead of hiding the tear. "a\nb\n" gives a and b, with no empty third line; a missing or empty
// file gives no lines.
std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Sets a variable, or removes it for a null value, until the end of the scope. Guards on the same
// variable must end in reverse order, as locals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  // Empty means the variable was unset, which is not the same as set to an empty string.
  std::optional<std::string> old_;
};

TEST(ErrorLogFile, ThePathComesFromKelErrorLogThenTheStateFolder) {
  {
    ScopedEnv log("KEL_ERROR_LOG", "/somewhere/log.jsonl");
    EXPECT_EQ(ErrorLogPath(), fs::path("/somewhere/log.jsonl"));
  }
  // Stays in force to the end of the test: a set KEL_ERROR_LOG would win over the folders tried
  // below.
  ScopedEnv log("KEL_ERROR_LOG", nullptr);
  {
    ScopedEnv state("XDG_STATE_HOME", "/state");
    EXPECT_EQ(ErrorLogPath(), fs::path("/state/kel/errors.jsonl"));
  }
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(ErrorLogPath(), fs::path("/home/someone/.local/state/kel/errors.jsonl"));
}

// Two folder levels are missing at first, so the parents have to be made as well.
TEST(ErrorLogFile, CreatesAPrivateFolderAndFileAndAppendsWholeLines) {
  testing::PrivateWorld world;
  fs::path file = world.Root() / "new" / "deeper" / "errors.jsonl";
  ASSERT_EQ(AppendLine(file, "{\"a\":1}"), S_OK);
  ASSERT_EQ(AppendLine(file, "{\"a\":2}"), S_OK);
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}"}));
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The file ends in a colon, not a newline, so AppendLine writes a newline first and the new record
// stays readable.
TEST(ErrorLogFile, ALineTornByADeadWriterIsEndedBeforeTheNextOne) {
  testing::PrivateWorld world;
  fs::path file = world.ErrorLog();
  std::ofstream(file) << "{\"torn\":";
  ASSERT_EQ(AppendLine(file, "{\"a\":1}"), S_OK);
  EXPECT_EQ(Lines(file), (std::vector<std::string>{"{\"torn\":", "{\"a\":1}"}));
}

TEST(ErrorLogFile, TheSizeCapIsReadFromTheEnvironment) {
  struct Case {
    const char* text;
    // "12" is raised to the 4096 floor. "5X" fails on its unknown suffix, and "-1" is refused at
    // its first character, since strtoull would accept the sign and wrap to a huge number.
    std::uint64_t cap;
  } cases[] = {{nullptr, 16u << 20}, {"", 16u << 20}, {"100000", 100000}, {"64K", 64u << 10}, {"2m", 2u << 20},
               {"1G", 1u << 30}, {"12", 4096}, {"lots", 16u << 20}, {"5X", 16u << 20}, {"-1", 16u << 20}};
  for (const Case& c : cases) {
    ScopedEnv cap("KEL_ERROR_LOG_MAX_SIZE", c.text);
    EXPECT_EQ(ErrorLogSizeCap(), c.cap) << (c.text ? c.text : "(unset)");
  }
}

TEST(ErrorLogFile, RotatesIntoNumberedFilesAndDropsTheOldest) {
  testing::PrivateWorld world;
  ScopedEnv cap("KEL_ERROR_LOG_MAX_SIZE", "16K");  // four files of 4 KiB
  fs::path file = world.ErrorLog();
  // The record is 1010 bytes, 1011 with its newline. AppendLine adds 2 to the record when it
  // checks: the fourth gives 3033 + 1012 = 4045, within 4096, while the fifth gives 4044 + 1012 =
  // 5056 and rotates.
  const std::string record = "{\"pad\":\"" + std::string(1000, 'p') + "\"}";
  // Forty records fill ten files in turn; the last four files remain, with 16 records, and 24 are
  // dropped.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(AppendLine(file, record), S_OK);
  std::size_t total = 0;
  for (int n = 0; n <= kRotatedLogFiles; ++n) {
    fs::path part = RotatedLogPath(file, n);
    ASSERT_TRUE(fs::exists(part)) << part;
    EXPECT_LE(fs::file_size(part), 4096u) << part;
    for (const std::string& line : Lines(part)) EXPECT_EQ(line, record);
    total += Lines(part).size();
  }
  EXPECT_EQ(total, 16u) << "four whole records fit a file; the log keeps four files";
  EXPECT_FALSE(fs::exists(RotatedLogPath(file, kRotatedLogFiles + 1)));
}

TEST(ErrorLogFile, AnUnwritableLogFailsWithTheSystemError) {
  testing::PrivateWorld world;
  std::ofstream(world.Root() / "plain") << "x";
  EXPECT_TRUE(FAILED(AppendLine(world.Root() / "plain" / "errors.jsonl", "{}")));  // a file as the folder
  EXPECT_TRUE(FAILED(AppendLine(world.Root(), "{}")));  // a folder as the file
}

// Several processes report large records at once through ReportErrorToLog and the registered library;
// every line must come out whole and every record exactly once.
TEST(ErrorLogFile, AppendsFromSeveralProcessesNeverInterleave) {
  testing::PrivateWorld world;
  // The payloads alone come to 6 * 60 * 70000, about 25 million bytes. The default cap would
  // rotate at 4 MiB, while a quarter of 1G is 256 MiB.
  ScopedEnv cap("KEL_ERROR_LOG_MAX_SIZE", "1G");  // every record stays in the one file
  test::RegisteredServiceManager library;
  ASSERT_EQ(library.Registered(), S_OK);
  constexpr int kProcesses = 6;
  constexpr int kRecords = 60;
  constexpr int kPayload = 70000;  // far beyond any atomic write size of a pipe or page
  std::vector<testing::ChildProcess> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(testing::ChildProcess::Start(testing::BinDir() / "errorlog_append_helper",
                                                    {std::to_string(kRecords), "w" + std::to_string(p),
                                                     std::to_string(kPayload)},
                                                    world.Root() / ("child" + std::to_string(p))));
  }
  // Waiting begins only after all children were started, so that their appends can overlap.
  for (auto& child : children) ASSERT_EQ(child.Wait(std::chrono::seconds(60)), 0);

  std::map<std::string, std::set<std::string>> seen;
  auto lines = Lines(world.ErrorLog());
  // The helper does not check whether a report reached the log, so its exit code 0 is not enough
  // and the lines are counted.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kRecords));
  for (const std::string& line : lines) {
    auto record = ParseJson(line);
    ASSERT_TRUE(record) << line.substr(0, 200);
    const JsonValue* properties = record->Find("properties");
    ASSERT_TRUE(properties);
    ASSERT_EQ(properties->items.size(), 3u);
    // The places 0, 1 and 2 follow the order in which the helper adds TAG, INDEX and PAYLOAD.
    EXPECT_EQ(properties->items[2].TextOf("value").size(), static_cast<std::size_t>(kPayload));
    seen[properties->items[0].TextOf("value")].insert(properties->items[1].TextOf("value"));
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProcesses));
  // A set drops duplicates. With 360 lines in all, 60 different indexes for each of six tags leave
  // no room for a lost or repeated record.
  for (auto& [tag, indexes] : seen) EXPECT_EQ(indexes.size(), static_cast<std::size_t>(kRecords)) << tag;
}

}  // namespace
}  // namespace kel::errorlog
