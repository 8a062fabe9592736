/*
 * Checks that lines come out the same however the input is cut into chunks, and that a taker can
 * stop the reader. A helper feeds the pieces to one reader, adds what is left at the end and
 * returns the lines as strings to compare.
 */
#include "tools/loupe-source/LineReader.h"

#include <gtest/gtest.h>

#include <vector>

namespace kel::tools {
namespace {

// Each line as its text, or "<long>" for an over-long one; the input fed in the pieces given.
std::vector<std::string> Split(const std::vector<std::string>& pieces) {
  LineReader reader;
  std::vector<std::string> lines;
  auto take = [&](const LineReader::Line& line) {
    lines.push_back(line.overLong ? "<long>" : std::string(line.text));
    return true;
  };
  for (const std::string& piece : pieces) reader.Feed(piece, take);
  if (auto last = reader.Finish()) take(*last);
  return lines;
}

TEST(LineReader, SplitsLinesWhereverTheChunksEnd) {
  using Lines = std::vector<std::string>;
  // The longest line still kept; one more byte makes it over-long.
  const std::string max(LineReader::kMaxLineBytes, 'm');
  EXPECT_EQ(Split({"a\nbb\n"}), (Lines{"a", "bb"}));
  EXPECT_EQ(Split({"a", "b\n", "\nc"}), (Lines{"ab", "", "c"}));
  EXPECT_EQ(Split({max + "\n"}), (Lines{max}));
  EXPECT_EQ(Split({max, "x\nnext\n"}), (Lines{"<long>", "next"})) << "cut across chunks";
  // Bytes that follow the overflow belong to the same line, so one "<long>" is expected and the
  // next line is unharmed.
  EXPECT_EQ(Split({std::string(3 * LineReader::kMaxLineBytes, 'x'), "x", "\n", "ok"}), (Lines{"<long>", "ok"}));
  EXPECT_EQ(Split({max + "x"}), (Lines{"<long>"})) << "an over-long last line without its end";
  EXPECT_EQ(Split({}), (Lines{}));
}

TEST(LineReader, StopsWhenTheTakerSaysSo) {
  LineReader reader;
  int taken = 0;
  // The second call returns false (2 < 2), so "3" is never handed over.
  reader.Feed("1\n2\n3\n", [&](const LineReader::Line&) { return ++taken < 2; });
  EXPECT_EQ(taken, 2);
}

}  // namespace
}  // namespace kel::tools
