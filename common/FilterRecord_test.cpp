#include "common/FilterRecord.h"

#include <gtest/gtest.h>

namespace {

using kel::loupe::FilterRecord;
using kel::loupe::ParseFilterText;
using V = std::vector<SHORT>;

struct GrammarCase {
  std::u16string text;
  V sev, cat, code;
};

class FilterGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(FilterGrammar, GivesTheListsOfEachKey) {
  const GrammarCase& c = GetParam();
  FilterRecord r = ParseFilterText(c.text);
  EXPECT_EQ(r.sev, c.sev);
  EXPECT_EQ(r.cat, c.cat);
  EXPECT_EQ(r.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterGrammar,
    ::testing::Values(
        GrammarCase{u"", {}, {}, {}},
        GrammarCase{u"Sev=1,2;Cat=7;Code=100,200", {1, 2}, {7}, {100, 200}},
        GrammarCase{u"sev=3;Foo=9;Cat=1", {3}, {1}, {}},
        GrammarCase{u"Cat=;Sev=1", {1}, {}, {}},
        GrammarCase{u"Sev=1;;Cat=5", {1}, {}, {}},          // an empty clause ends the parsing
        GrammarCase{u"Sev=1;", {1}, {}, {}},                // a trailing ";" is harmless
        GrammarCase{u" Sev=1;Cat=2", {}, {2}, {}},          // no trimming: " Sev" is unknown
        GrammarCase{u"Code=65537", {}, {}, {1}},            // low 16 bits only
        GrammarCase{u"Code=-1,,x, 7z", {}, {}, {-1, 0, 7}}, // empty items skipped, no digits = 0
        GrammarCase{u"Sev=1;Sev=1,2", {1, 1, 2}, {}, {}},   // a repeated key appends, duplicates stay
        GrammarCase{u"Code=99999999999", {}, {}, {-1}},     // saturates at 32 bits, then low 16
        GrammarCase{u"SEV=4=5", {4}, {}, {}}));             // the key ends at the first "="

TEST(FilterGrammar, ReadsOnlyTheFirst127Characters) {
  std::u16string text = u"Sev=" + std::u16string(122, u'0') + u"12;Cat=5";  // the "2" is character 128
  ASSERT_GT(text.size(), 127u);
  FilterRecord r = ParseFilterText(text);
  EXPECT_EQ(r.sev, V{1});
  EXPECT_TRUE(r.cat.empty());
}

TEST(FilterAccepts, TestsCatThenSevThenCodeAndReadsOnlyWhatItNeeds) {
  FilterRecord f = ParseFilterText(u"Sev=2;Cat=5");
  int reads = 0;
  auto value = [&](SHORT v) { return [&reads, v]() -> std::optional<SHORT> { ++reads; return v; }; };
  EXPECT_TRUE(kel::loupe::FilterAccepts(f, value(5), value(2), value(99)));
  EXPECT_EQ(reads, 2);  // Code is not read: its list is empty
  reads = 0;
  EXPECT_FALSE(kel::loupe::FilterAccepts(f, value(4), value(2), value(0)));
  EXPECT_EQ(reads, 1);  // Sev is not read once Cat failed
  auto failing = []() -> std::optional<SHORT> { return std::nullopt; };
  EXPECT_FALSE(kel::loupe::FilterAccepts(f, failing, value(2), value(0)));
  EXPECT_TRUE(kel::loupe::FilterAccepts(FilterRecord{}, failing, failing, failing));
}

}  // namespace
