/*
 * Exercises reading the newest lines and following the log on real files in a private folder. The
 * tests append, replace, shorten and rename files between calls, and the end offset from
 * NewestLines is where a LogFollower takes over. Each Poll must return only what became complete
 * since the previous one.
 */
#include "tools/kel-errors/ErrorLogReader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "outside/KelServiceManager/ErrorLogFile.h"
#include "platform/testing/PrivateWorld.h"

namespace kel::errorlog {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next read.
void Append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app | std::ios::binary) << text; }

std::vector<std::string> Newest(const fs::path& file, std::size_t count, unsigned long long* end = nullptr) {
  std::vector<std::string> lines;
  EXPECT_EQ(NewestLines(file, count, &lines, end), 0);
  return lines;
}

TEST(ErrorLogReader, GivesTheNewestCompleteLinesOldestFirst) {
  testing::PrivateWorld world;
  fs::path file = world.ErrorLog();
  EXPECT_TRUE(Newest(file, 3).empty());
  std::string all;
  // About 299 KB in all, so reading every line takes five blocks of 64 KiB, and lines cut at a
  // block boundary must be joined.
  for (int i = 0; i < 5000; ++i) all += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'p') + "\"}\n";
  Append(file, all + "{\"unfinished\":");
  unsigned long long end = 0;
  auto lines = Newest(file, 3, &end);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 10), "{\"n\":4997,");
  EXPECT_EQ(lines[2].substr(0, 10), "{\"n\":4999,");
  EXPECT_EQ(end, all.size());
  EXPECT_EQ(Newest(file, 100000).size(), 5000u);
  // Even with a count of 0 the reader looks for the last line end, so the offset is still set.
  EXPECT_TRUE(Newest(file, 0, &end).empty());
  EXPECT_EQ(end, all.size());
}

TEST(ErrorLogReader, AFollowerReturnsEachLineOnceWhenItIsComplete) {
  testing::PrivateWorld world;
  fs::path file = world.ErrorLog();
  LogFollower follower(file, 0);
  EXPECT_TRUE(follower.Poll().empty());  // no file yet
  Append(file, "{\"a\":1}\n{\"b\":");
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"{\"a\":1}"}));
  EXPECT_TRUE(follower.Poll().empty());
  Append(file, "2}\n");
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"{\"b\":2}"}));
}

TEST(ErrorLogReader, AFollowerStartsAgainOnAReplacedOrShortenedFile) {
  testing::PrivateWorld world;
  fs::path file = world.ErrorLog();
  Append(file, "{\"old\":1}\n{\"old\":2}\n");
  unsigned long long end = 0;
  Newest(file, 1, &end);
  LogFollower follower(file, end);
  EXPECT_TRUE(follower.Poll().empty());
  fs::remove(file);
  Append(file, "{\"new\":1}\n");
  // The follower holds the removed file open, so the new file cannot get the same inode and is
  // recognised as another.
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"{\"new\":1}"}));
  fs::resize_file(file, 0);
  // These 8 bytes are fewer than the 10 already read, and a size below the offset is how Poll
  // notices the cut.
  Append(file, "{\"x\":1}\n");
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"{\"x\":1}"}));
}

TEST(ErrorLogReader, ReadsTheRotatedFilesAsOneLogAndFollowsAcrossARotation) {
  testing::PrivateWorld world;
  fs::path file = world.ErrorLog();
  // A higher number is an older file, so number 3 comes first in the result.
  Append(RotatedLogPath(file, 3), "{\"n\":1}\n");
  Append(RotatedLogPath(file, 2), "{\"n\":2}\n{\"n\":3}\n");
  Append(RotatedLogPath(file, 1), "{\"n\":4}\n");
  Append(file, "{\"n\":5}\n");
  unsigned long long end = 0;
  EXPECT_EQ(Newest(file, 100, &end), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}", "{\"n\":4}", "{\"n\":5}"}));
  EXPECT_EQ(Newest(file, 3), (std::vector<std::string>{"{\"n\":3}", "{\"n\":4}", "{\"n\":5}"}));
  // The offset counts the current file alone: one record of 8 bytes.
  EXPECT_EQ(end, 8u);

  LogFollower follower(file, end);
  Append(file, "{\"n\":6}\n");  // written just before the file is rotated away
  // The follower's descriptor stays with the renamed file, so Poll reads record 6 from there
  // before it opens the new file for record 7.
  fs::rename(file, RotatedLogPath(file, 1));
  Append(file, "{\"n\":7}\n");
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"{\"n\":6}", "{\"n\":7}"}));
}

}  // namespace
}  // namespace kel::errorlog
