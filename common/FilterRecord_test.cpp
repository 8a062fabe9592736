/*
 * Checks the filter text grammar, its range and exclusion additions, the wording of the warnings
 * and the order in which FilterAccepts reads an item's properties. The grammar cases run through
 * one parameterized test that compares the value lists of each key; the other tests parse a text
 * and then probe the record with chosen values or with readers that count or fail.
 */
#include "common/FilterRecord.h"

#include <gtest/gtest.h>

#include "platform/win/Text.h"

namespace {

using kel::loupe::FilterRange;
using kel::loupe::FilterRecord;
using kel::loupe::FilterTextWarnings;
using kel::loupe::ParseFilterText;
using V = std::vector<SHORT>;

// The lists stand in the order sev, cat, code, which is not the member order of FilterRecord; a
// new case must follow the order here.
struct GrammarCase {
  std::u16string text;
  V sev, cat, code;
};

class FilterGrammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(FilterGrammar, GivesTheListsOfEachKey) {
  const GrammarCase& c = GetParam();
  FilterRecord r = ParseFilterText(c.text);
  EXPECT_EQ(r.sev.values, c.sev);
  EXPECT_EQ(r.cat.values, c.cat);
  EXPECT_EQ(r.code.values, c.code);
  // None of the grammar cases writes a range or an exclusion, so these lists must stay empty;
  // "Sev=2-" in particular must not turn into a range.
  EXPECT_TRUE(r.sev.ranges.empty() && r.sev.excluded.empty() && r.code.ranges.empty() && r.code.excluded.empty());
}

// In numbers: 65537 is 65536 + 1, so its low 16 bits are 1. 99999999999 saturates at 2147483647,
// whose low 16 bits are all set and read as -1. In "SEV=4=5" the value text is "4=5", which reads
// as 4 and stops at the second "=".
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
        GrammarCase{u"SEV=4=5", {4}, {}, {}},               // the key ends at the first "="
        GrammarCase{u"Sev=2-", {2}, {}, {}}));              // not a range: the grammar's reading

TEST(FilterGrammar, ReadsOnlyTheFirst127Characters) {
  // "Sev=" and the zeros make 126 characters, so the "1" is the last one read. The cut turns 12
  // into 1 and drops the Cat clause with it.
  std::u16string text = u"Sev=" + std::u16string(122, u'0') + u"12;Cat=5";  // the "2" is character 128
  ASSERT_GT(text.size(), 127u);
  FilterRecord r = ParseFilterText(text);
  EXPECT_EQ(r.sev.values, V{1});
  EXPECT_TRUE(r.cat.Empty());
}

// The additions: what the grammar read as a number followed by junk, or as an unknown key.
TEST(FilterGrammar, ReadsRangesAndExclusions) {
  // Covers a range beside a single value, a single exclusion beside an excluded range, and a range
  // whose two ends are negative.
  FilterRecord r = ParseFilterText(u"Sev=2-5,0;Code!=100,7-9;cat!=-3--1");
  EXPECT_EQ(r.sev.values, V{0});
  EXPECT_EQ(r.sev.ranges, (std::vector<FilterRange>{{2, 5}}));
  EXPECT_EQ(r.code.excluded, (std::vector<FilterRange>{{100, 100}, {7, 9}}));
  EXPECT_EQ(r.cat.excluded, (std::vector<FilterRange>{{-3, -1}}));
  // 0 passes Sev through the value list, 2 and 5 show that both ends of the range are included,
  // and 1 and 6 lie just outside. Code and Cat have exclusions only, so they accept whatever these
  // do not name: 8 falls inside 7-9, and -2 inside -3 to -1.
  struct Case {
    SHORT v;
    bool sev, code, cat;
  } cases[] = {{0, true, true, true}, {1, false, true, true}, {2, true, true, true}, {5, true, true, true},
               {6, false, true, true}, {8, false, false, true}, {100, false, false, true}, {-2, false, true, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(r.sev.Accepts(c.v), c.sev) << c.v;
    EXPECT_EQ(r.code.Accepts(c.v), c.code) << c.v;
    EXPECT_EQ(r.cat.Accepts(c.v), c.cat) << c.v;
  }
}

TEST(FilterTextWarnings, NamesEachClauseThatDoesNotReadAsItLooks) {
  struct Case {
    std::u16string text;
    std::vector<std::string> warnings;
  } cases[] = {
      {u"Sev=1,2;Cat=7;Code=100,200;", {}},
      {u"Sev=2-5;Code!=100; Cat= 3,4", {"' Cat= 3,4': unknown key ' Cat' (Sev, Cat or Code, with '=' or '!=' and "
                                        "no blanks): the clause is ignored"}},
      {u"Cat=;Sev=1, 2", {}},
      {u"Sev>=2", {"'Sev>=2': unknown key 'Sev>' (Sev, Cat or Code, with '=' or '!=' and no blanks): the clause "
                   "is ignored"}},
      {u"Severity=3", {"'Severity=3': unknown key 'Severity' (Sev, Cat or Code, with '=' or '!=' and no blanks): "
                       "the clause is ignored"}},
      {u"sev = 3", {"'sev = 3': unknown key 'sev ' (Sev, Cat or Code, with '=' or '!=' and no blanks): the clause "
                    "is ignored"}},
      {u"garbage", {"'garbage': a clause without '=' is ignored"}},
      {u"garbage;Sev=1", {"'garbage': a clause without '=' ends the filter: 'Sev=1' after it is ignored"}},
      {u"Sev=1;;Cat=5", {"an empty clause: a clause without '=' ends the filter: 'Cat=5' after it is ignored"}},
      {u"Sev=2x", {"'Sev=2x': '2x' reads as 2 (a range is written A-B, for instance Sev=2-5)"}},
      {u"Sev=x", {"'Sev=x': 'x' is not a number and reads as 0"}},
      {u"Sev=70000", {"'Sev=70000': 70000 does not fit 16 bits and reads as 4464"}},
      {u"Code=40000,-32768", {}},  // the unsigned and signed forms of 16 bits
      {u"Code=1-70000", {"'Code=1-70000': 70000 does not fit 16 bits and reads as 4464"}},
      {u"Sev=5-2", {"'Sev=5-2': the range 5-2 holds no value"}},
      {u"Sev=1;" + std::u16string(130, u'x'),
       {"'" + std::string(9, 'x') + "': the filter is longer than 127 characters: this end of it is ignored",
        "'" + std::string(121, 'x') + "': a clause without '=' is ignored"}},
  };
  // The lists are compared whole, so a missing, extra or reordered line fails too. 70000 - 65536
  // gives the 4464 in the expected texts. The last case has 6 + 130 = 136 characters: 9 are cut
  // off and named first, and 121 remain as a clause without '='.
  for (const Case& c : cases) EXPECT_EQ(FilterTextWarnings(c.text), c.warnings) << kel::ToUtf8(c.text);
}

TEST(FilterAccepts, TestsCatThenSevThenCodeAndReadsOnlyWhatItNeeds) {
  FilterRecord f = ParseFilterText(u"Sev=2;Cat=5");
  int reads = 0;
  // Makes a reader that counts its calls. The counter is shared by reference, but v must be
  // copied: it is a parameter of the outer lambda and is gone by the time the reader runs.
  auto value = [&](SHORT v) { return [&reads, v]() -> std::optional<SHORT> { ++reads; return v; }; };
  EXPECT_TRUE(kel::loupe::FilterAccepts(f, value(5), value(2), value(99)));
  EXPECT_EQ(reads, 2);  // Code is not read: its list is empty
  reads = 0;
  EXPECT_FALSE(kel::loupe::FilterAccepts(f, value(4), value(2), value(0)));
  EXPECT_EQ(reads, 1);  // Sev is not read once Cat failed
  auto failing = []() -> std::optional<SHORT> { return std::nullopt; };
  // Cat has a list here, so its failed read rejects the item although Sev would match.
  EXPECT_FALSE(kel::loupe::FilterAccepts(f, failing, value(2), value(0)));
  // An empty filter asks for no property, so readers that would fail do no harm.
  EXPECT_TRUE(kel::loupe::FilterAccepts(FilterRecord{}, failing, failing, failing));
  // An exclusion alone is a test too.
  EXPECT_FALSE(kel::loupe::FilterAccepts(ParseFilterText(u"Code!=9"), failing, failing, value(9)));
}

}  // namespace
