/*
 * Runs a table of strings through TerminalSafe and compares each result byte for byte.
 */
#include "tools/cli/TerminalText.h"

#include <gtest/gtest.h>

namespace kel::cli {
namespace {

TEST(TerminalText, NothingThatCanSteerATerminalGetsThrough) {
  using namespace std::string_literals;
  // Both fields are std::string so that the case with an embedded zero keeps what follows it. A
  // cut sequence is escaped byte by byte: E2 80 becomes \xE2\x80.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text, caf\xC3\xA9 \xF0\x9F\x98\x80", "plain text, caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"C:\\src\\a.cpp \\\\.\\pipe\\X", "C:\\src\\a.cpp \\\\.\\pipe\\X"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x07\x7f", "\\x1B[2J\\x07\\x7F"},
      {"nul\0kept"s, "nul\\x00kept"},
      {"csi \xC2\x9B osc \xC2\x9D nel \xC2\x85", "csi \\u009B osc \\u009D nel \\u0085"},
      {"ls \xE2\x80\xA8 ps \xE2\x80\xA9", "ls \\u2028 ps \\u2029"},
      {"stray \x9B cut \xE2\x80", "stray \\x9B cut \\xE2\\x80"},
      {"overlong \xC0\x8A surrogate \xED\xA0\x80", "overlong \\xC0\\x8A surrogate \\xED\\xA0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalSafe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kel::cli
