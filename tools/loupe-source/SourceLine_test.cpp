/*
 * Checks the line parser from both sides: lines that must parse, with the expected fields, and
 * lines whose prefix lacks a proper number and must be refused with a reason.
 */
#include "tools/loupe-source/SourceLine.h"

#include <gtest/gtest.h>

namespace kel::tools {
namespace {

TEST(SourceLine, ReadsPrefixesInAnyOrderThenTheDescription) {
  struct Case {
    std::string_view line;
    SHORT sev, cat, code;
    std::string description;
  };
  // The last two rows show that a prefix counts only at the front of the line and with its exact
  // name.
  const Case cases[] = {
      {"plain text", 0, 0, 0, "plain text"},
      {"sev=3 cat=2 code=-7 disk full", 3, 2, -7, "disk full"},
      {"code=12 sev=1 x", 1, 0, 12, "x"},
      {"  sev=2   spaced  out ", 2, 0, 0, "spaced  out "},
      {"sev=2", 2, 0, 0, ""},
      {"text sev=3", 0, 0, 0, "text sev=3"},
      {"severity=3 x", 0, 0, 0, "severity=3 x"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto r = ParseSourceLine(c.line, &why);
    ASSERT_TRUE(r) << c.line << ": " << why;
    EXPECT_EQ(r->severity, c.sev) << c.line;
    EXPECT_EQ(r->category, c.cat) << c.line;
    EXPECT_EQ(r->code, c.code) << c.line;
    EXPECT_EQ(r->description, c.description) << c.line;
  }
}

TEST(SourceLine, RefusesPrefixesWithoutA16BitNumber) {
  // One case each for letters, nothing at all, a value above 32767, and digits with a tail.
  for (std::string_view bad : {"sev=high x", "cat= x", "code=40000 x", "sev=1x y"}) {
    std::string why;
    EXPECT_FALSE(ParseSourceLine(bad, &why)) << bad;
    EXPECT_NE(why.find("16-bit"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace kel::tools
