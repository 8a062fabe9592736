/*
 * Checks how the fields of a journal entry are laid out in a log item, with entries built in
 * memory, so no journal is needed. The fixture makes a fresh item per test; a test passes it to
 * FillJournalItem and reads it back through the item's own getters. A test that fills twice uses
 * the same item, so the second fill has to replace what the first one left. Covered are the field
 * mapping, the priority table in both directions, escaping, and what happens at the size limit.
 */
#include "tools/loupe-journal/JournalItem.h"

#include <gtest/gtest.h>

#include "platform/win/Text.h"
#include "tools/cli/JournalPriority.h"

namespace kel::tools {
namespace {

// The fixed time is in microseconds since 1970 and ends in 123 ms, so a conversion that drops
// fractions of a second shows. The mapping test repeats the number and must change with it.
JournalEntry Entry(std::vector<std::pair<std::string, std::string>> fields) {
  return JournalEntry{1767550000123000, std::move(fields)};
}

std::u16string Text(HRESULT (logitem::CoKelLoupeLogItem::*get)(BSTR*), logitem::CoKelLoupeLogItem* item) {
  Bstr value;
  (item->*get)(value.Put());
  return std::u16string(value.View());
}

// Keeps the item's own order, which the tests compare as well.
std::vector<std::pair<std::u16string, std::u16string>> Params(logitem::CoKelLoupeLogItem* item) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  for (const auto& p : item->Params().Items()) {
    Bstr name;
    Variant value;
    p->get_Name(name.Put());
    p->get_Value(&value);
    // A value that is not a string is read as a 32-bit integer and turned into decimal text, so
    // the count in Omitted compares like any other value. SysStringLen takes the stored length, so
    // a NUL inside would not end the text early.
    out.emplace_back(std::u16string(name.View()),
                     value.vt == VT_BSTR ? std::u16string(value.bstrVal, SysStringLen(value.bstrVal))
                                         : ToUtf16(std::to_string(value.lVal)));
  }
  return out;
}

std::size_t Size(logitem::CoKelLoupeLogItem* item) {
  ULARGE_INTEGER size{};
  item->GetSizeMax(&size);
  return static_cast<std::size_t>(size.QuadPart);
}

class JournalItem : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use the item without a
  // null check.
  void SetUp() override { ASSERT_EQ(com::MakeObject(&item), S_OK); }
  ComPtr<logitem::CoKelLoupeLogItem> item;
};

TEST_F(JournalItem, EveryMappedFieldLandsInItsPropertyAndTheRestBecomeParameters) {
  JournalItemFit fit = FillJournalItem(
      item.get(),
      Entry({{"_PID", "42"}, {"MESSAGE", "Disk almost full"}, {"PRIORITY", "4"}, {"SYSLOG_FACILITY", "3"},
             {"SYSLOG_IDENTIFIER", "backupd"}, {"CODE_FILE", "store.c"}, {"CODE_LINE", "120"}, {"CODE_FUNC", "flush"},
             {"_COMM", "backupd"}, {"DISK", "/dev/sda"}, {"__CURSOR", "s=1"}}),
      u"Journal");
  EXPECT_EQ(fit.omitted, 0);
  EXPECT_EQ(Text(&logitem::CoKelLoupeLogItem::get_Description, item.get()), u"Disk almost full");
  EXPECT_EQ(Text(&logitem::CoKelLoupeLogItem::get_FunctionName, item.get()), u"backupd::flush");
  EXPECT_EQ(Text(&logitem::CoKelLoupeLogItem::get_FileName, item.get()), u"store.c");
  EXPECT_EQ(Text(&logitem::CoKelLoupeLogItem::get_Source, item.get()), u"Journal");
  // Values that no correct result has, so a getter that leaves its output alone fails the test.
  SHORT severity = -1, category = -1;
  LONG line = 0;
  item->get_Severity(&severity);
  item->get_Category(&category);
  item->get_LineNumber(&line);
  EXPECT_EQ(severity, 2);
  EXPECT_EQ(category, 3);
  EXPECT_EQ(line, 120);
  // The program's own field first, then the trusted ones; mapped fields and the journal's addresses are not
  // repeated (_COMM stays: the identifier named the function).
  EXPECT_EQ(Params(item.get()), (std::vector<std::pair<std::u16string, std::u16string>>{
                                    {u"DISK", u"/dev/sda"}, {u"_PID", u"42"}, {u"_COMM", u"backupd"}}));
  DATE time = 0;
  item->get_Time(&time);
  // Microseconds times 10 are 100 ns ticks; the constant added is the distance from 1601, where
  // those ticks start, to 1970.
  EXPECT_EQ(time, win::LocalDate(win::FromTicks(1767550000123000ULL * 10 + 116444736000000000ULL)));
}

TEST_F(JournalItem, PrioritiesAndSeveritiesMeetByOneTable) {
  const struct {
    const char* priority;
    SHORT severity;
    // Not always the priority it began with: "5" gives severity 1, and severity 1 gives 6.
    int back;
  } cases[] = {{"0", 3, 3}, {"2", 3, 3}, {"3", 3, 3}, {"4", 2, 4}, {"5", 1, 6}, {"6", 1, 6}, {"7", 0, 7},
               {"", 1, 6},  {"9", 1, 6}, {"err", 1, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(cli::SeverityOfPriority(c.priority), c.severity) << c.priority;
    EXPECT_EQ(cli::PriorityOfSeverity(c.severity), c.back) << c.priority;
  }
  // Severities outside 0 to 3 take the nearest end: 40 counts as 3, -2 as 0.
  EXPECT_EQ(cli::PriorityOfSeverity(40), 3);
  EXPECT_EQ(cli::PriorityOfSeverity(-2), 7);
  FillJournalItem(item.get(), Entry({{"MESSAGE", "no priority"}, {"_COMM", "sh"}}), u"J");
  SHORT severity = -1;
  item->get_Severity(&severity);
  EXPECT_EQ(severity, 1);
  EXPECT_EQ(Text(&logitem::CoKelLoupeLogItem::get_FunctionName, item.get()), u"sh");  // no identifier: the command
  EXPECT_TRUE(Params(item.get()).empty());
}

TEST_F(JournalItem, BinaryValuesAreEscapedAndPlainTextKept) {
  // The length is given because a plain C string would end at the NUL: 12 bytes, of which 00, FF
  // and 1B are to be escaped.
  const std::string binary("bin\0ary\xff\x1b[2J", 12);
  FillJournalItem(item.get(), Entry({{"MESSAGE", "two\nlines\tand \xc3\xa9"}, {"BLOB", binary}}), u"J");
  EXPECT_EQ(Text(&logitem::CoKelLoupeLogItem::get_Description, item.get()), u"two\nlines\tand \u00e9");
  auto params = Params(item.get());
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].second, u"bin\\x00ary\\xFF\\x1B[2J");
}

TEST_F(JournalItem, WhatDoesNotFitIsCutWithAMarkOrCountedNeverLost) {
  std::vector<std::pair<std::string, std::string>> fields = {{"MESSAGE", std::string(3000, 'm')}};
  for (int i = 0; i < 40; ++i) fields.emplace_back("FIELD_" + std::to_string(i), std::string(30, 'a' + i % 26));
  JournalItemFit fit = FillJournalItem(item.get(), Entry(fields), u"J");
  EXPECT_LE(Size(item.get()), loupe::kMaxItemDataBytes);
  std::u16string description = Text(&logitem::CoKelLoupeLogItem::get_Description, item.get());
  ASSERT_FALSE(description.empty());
  EXPECT_EQ(description.back(), u'\u2026');
  EXPECT_GE(fit.cut, 1);
  auto params = Params(item.get());
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params.back().first, u"Omitted");
  EXPECT_EQ(params.back().second, ToUtf16(std::to_string(fit.omitted)));
  // Every field is carried, cut, or counted.
  EXPECT_EQ(static_cast<int>(params.size()) - 1 + fit.omitted, 40);

  // A large value does not crowd out the small ones after it: they come whole, it comes cut with the mark.
  fields = {{"MESSAGE", "short"}, {"BIG", std::string(2000, 'b')}, {"SMALL", "s"}};
  fit = FillJournalItem(item.get(), Entry(fields), u"J");
  params = Params(item.get());
  ASSERT_EQ(params.size(), 2u);
  // SMALL comes first although BIG precedes it in the entry; a size of 2 also shows that no
  // Omitted parameter is added when nothing is left out.
  EXPECT_EQ(params[0], (std::pair<std::u16string, std::u16string>{u"SMALL", u"s"}));
  EXPECT_EQ(params[1].first, u"BIG");
  EXPECT_EQ(params[1].second.back(), u'\u2026');
  EXPECT_GT(params[1].second.size(), 300u);
  EXPECT_EQ(fit.omitted, 0);
  EXPECT_LE(Size(item.get()), loupe::kMaxItemDataBytes);
}

}  // namespace
}  // namespace kel::tools
