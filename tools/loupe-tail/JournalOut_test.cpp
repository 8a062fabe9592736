/*
 * Checks the mapping from item to journal fields and the exact bytes of an export entry. The items
 * are built by hand as ItemFields, so neither a log item object nor a running journal is needed.
 */
#include "tools/loupe-tail/JournalOut.h"

#include <gtest/gtest.h>

#include "interfaces/KelLoupe.h"
#include "interfaces/StatusItem.h"

namespace kel::tools {
namespace {

// The server stays unset, which lets the first test see that an empty text yields no field.
ItemFields Item() {
  ItemFields item;
  item.source = u"App";
  item.description = u"Disk almost full";
  item.severity = 2;
  item.category = 7;
  item.code = 12;
  item.fileName = u"store.cpp";
  item.lineNumber = 120;
  item.functionName = u"CStore::Flush";
  item.parameters.push_back({u"Free MB", Variant::I4(42)});
  item.parameters.push_back({u"path", Variant::Str(u"/var")});
  return item;
}

// Gives the first field of that name; "(none)" tells a missing field from one with an empty value.
std::string Value(const std::vector<JournalField>& fields, const std::string& name) {
  for (const JournalField& f : fields) {
    if (f.name == name) return f.value;
  }
  return "(none)";
}

TEST(JournalOut, AnItemBecomesAnEntryWithEveryMappedField) {
  auto fields = JournalFieldsOf(Item());
  const std::pair<const char*, const char*> expected[] = {
      {"MESSAGE", "Disk almost full"}, {"PRIORITY", "4"},          {"SYSLOG_IDENTIFIER", "App"},
      {"CODE_FILE", "store.cpp"},      {"CODE_LINE", "120"},       {"CODE_FUNC", "CStore::Flush"},
      {"LOUPE_SOURCE", "App"},         {"LOUPE_SEVERITY", "2"},    {"LOUPE_CATEGORY", "7"},
      {"LOUPE_CODE", "12"},            {"LOUPE_PARAM_FREE_MB", "42"}, {"LOUPE_PARAM_PATH", "/var"},
      {"LOUPE_SERVER", "(none)"},      {"LOUPE_SKIPPED", "(none)"}};
  for (const auto& [name, value] : expected) EXPECT_EQ(Value(fields, name), value) << name;
}

TEST(JournalOut, ASkipStatusItemSaysHowManyItemsWereLost) {
  ItemFields skip;
  skip.source = u"App";
  skip.description = u"Skipped 15 items";
  skip.severity = loupe::kStatusItemSeverity;
  skip.code = loupe::kStatusItemCode;
  // This value makes it a status item; without it SkippedCount gives nothing and LOUPE_SKIPPED is
  // missing.
  skip.code32 = KEL_STATUS_ITEM_CODE32;
  skip.parameters.push_back({std::u16string(loupe::kSkippedParameter), Variant::I4(15)});
  auto fields = JournalFieldsOf(skip);
  EXPECT_EQ(Value(fields, "LOUPE_SKIPPED"), "15");
  EXPECT_EQ(Value(fields, "MESSAGE"), "Skipped 15 items");
  EXPECT_EQ(Value(fields, "PRIORITY"), "4");
}

TEST(JournalOut, TheExportFormatCarriesLineFeedsAndControlBytesByLength) {
  // The length 5 is passed because the literal holds a zero byte that would otherwise end it.
  std::string entry = JournalExportEntry({{"MESSAGE", "one line"}, {"BLOB", std::string("a\nb\0c", 5)}}, 1767550000123000);
  // The expected text holds zero bytes too, so its size is given: 38 for the time line, 17 for
  // MESSAGE, 5 for the name BLOB, 8 for the length, 5 of data and 2 line feeds make 75.
  EXPECT_EQ(entry, std::string("__REALTIME_TIMESTAMP=1767550000123000\nMESSAGE=one line\nBLOB\n"
                               "\x05\0\0\0\0\0\0\0a\nb\0c\n\n",
                               75));
  // Without a time, the entry starts directly with its first field.
  EXPECT_EQ(JournalExportEntry({{"MESSAGE", "x"}}, std::nullopt), "MESSAGE=x\n\n");
}

}  // namespace
}  // namespace kel::tools
