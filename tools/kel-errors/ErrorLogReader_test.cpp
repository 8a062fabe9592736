#include "tools/kel-errors/ErrorLogReader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/PrivateWorld.h"

namespace kel::errorlog {
namespace {

namespace fs = std::filesystem;

void Append(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::app | std::ios::binary) << text; }

TEST(ErrorLogReader, GivesTheNewestCompleteLinesOldestFirst) {
  testing::PrivateWorld world;
  fs::path file = world.ErrorLog();
  EXPECT_TRUE(NewestLines(file, 3).empty());
  std::string all;
  for (int i = 0; i < 5000; ++i) all += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'p') + "\"}\n";
  Append(file, all + "{\"unfinished\":");
  unsigned long long end = 0;
  auto lines = NewestLines(file, 3, &end);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 10), "{\"n\":4997,");
  EXPECT_EQ(lines[2].substr(0, 10), "{\"n\":4999,");
  EXPECT_EQ(end, all.size());
  EXPECT_EQ(NewestLines(file, 100000).size(), 5000u);
  EXPECT_TRUE(NewestLines(file, 0, &end).empty());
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
  NewestLines(file, 1, &end);
  LogFollower follower(file, end);
  EXPECT_TRUE(follower.Poll().empty());
  fs::remove(file);
  Append(file, "{\"new\":1}\n");
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"{\"new\":1}"}));
  fs::resize_file(file, 0);
  Append(file, "{\"x\":1}\n");
  EXPECT_EQ(follower.Poll(), (std::vector<std::string>{"{\"x\":1}"}));
}

}  // namespace
}  // namespace kel::errorlog
