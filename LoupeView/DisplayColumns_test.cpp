/*
 * Checks the column table through the functions that read it, then the rows the list model keeps.
 * The ColumnTable tests set flags in a configuration, or values in a record, and compare headers,
 * fields and cell texts. The EventList tests append records named by number and compare the rows
 * left after a Flush, so the numbers tell which were dropped.
 */
#include "LoupeView/DisplayColumns.h"

#include <gtest/gtest.h>

#include "LoupeView/ConfigurationFile.h"
#include "LoupeView/EventListModel.h"
#include "LoupeView/ViewerTestSupport.h"

namespace kel::view {
namespace {

using testing::Record;

QStringList Headers(const DisplayFlags& flags) {
  ViewerConfiguration config;
  config.display = flags;
  QStringList headers;
  for (LogColumn column : ColumnsFor(config)) headers.append(HeaderOf(column));
  return headers;
}

// A new flag in DisplayFlags has to be added to this list by hand, or the header test does not
// cover its column.
DisplayFlags AllFlags() {
  DisplayFlags f;
  for (qint16* flag : {&f.category, &f.clsid, &f.code, &f.code32, &f.description, &f.fileName, &f.functionName, &f.iid,
                       &f.lineNumber, &f.resultCode, &f.severity, &f.time, &f.parameterCount}) {
    *flag = 1;
  }
  for (qint16& p : f.parameter) p = 1;
  return f;
}

TEST(ColumnTable, HeadersFollowTheFlagsInTableOrderAndTimeIsAlwaysFirst) {
  DisplayFlags none;
  EXPECT_EQ(Headers(none), QStringList{"Time"});

  // Thirteen single flags and five parameters give eighteen headers; Server and Source are not
  // among them, as the list has no column for them.
  EXPECT_EQ(Headers(AllFlags()),
            (QStringList{"Time", "Severity", "Category", "Code", "CLSID", "Code32", "Description", "File Name", "Function",
                         "IID", "Line #", "Result", "Parameter #", "Parameter 1", "Parameter 2", "Parameter 3",
                         "Parameter 4", "Parameter 5"}));

  DisplayFlags some = AllFlags();
  some.time = 0;  // the list's Time column does not depend on it
  // Five columns go, so thirteen of the eighteen remain. Clearing parameters 0 and 3 takes out
  // Parameter 1 and Parameter 4 and leaves the others their numbers.
  some.category = some.clsid = some.code32 = some.parameter[0] = some.parameter[3] = 0;
  EXPECT_EQ(Headers(some), (QStringList{"Time", "Severity", "Code", "Description", "File Name", "Function", "IID",
                                        "Line #", "Result", "Parameter #", "Parameter 2", "Parameter 3", "Parameter 5"}));
}

TEST(ColumnTable, EachColumnsFlagsAreItsOwnFieldsOfTheConfiguration) {
  // Setting the field the table names sets the flag of that column and no other.
  struct Case {
    LogColumn column;
    qint16 DisplayFlags::*display;
    // Null for a column the log writes without asking a flag; the table must then give 0 as its
    // log field.
    qint16 LogFlags::*log;
  };
  const Case cases[] = {
      {LogColumn::kSeverity, &DisplayFlags::severity, nullptr},
      {LogColumn::kCategory, &DisplayFlags::category, nullptr},
      {LogColumn::kTime, &DisplayFlags::time, nullptr},
      {LogColumn::kClsid, &DisplayFlags::clsid, &LogFlags::clsid},
      {LogColumn::kCode32, &DisplayFlags::code32, &LogFlags::code32},
      {LogColumn::kFunctionName, &DisplayFlags::functionName, &LogFlags::functionName},
      {LogColumn::kResultCode, &DisplayFlags::resultCode, &LogFlags::resultCode},
      {LogColumn::kParameterCount, &DisplayFlags::parameterCount, &LogFlags::parameterCount},
  };
  for (const Case& c : cases) {
    const loupe::LogColumnInfo& info = loupe::InfoOf(c.column);
    ViewerConfiguration config;
    *NumberField(&config, info.displayField) = 1;
    ViewerConfiguration expected;
    expected.display.*c.display = 1;
    // One side was set through the table's field number, the other through the member itself.
    // Comparing whole configurations also catches a number that leads to some unrelated setting.
    EXPECT_EQ(config, expected) << info.header;
    if (!c.log) {
      EXPECT_EQ(info.logField, 0) << info.header;
      continue;
    }
    // Starts afresh, so the display flag set above does not count as a difference in the log's
    // comparison.
    config = ViewerConfiguration{};
    *NumberField(&config, info.logField) = 1;
    expected = ViewerConfiguration{};
    expected.log.*c.log = 1;
    EXPECT_EQ(config, expected) << info.header;
  }
  // The parameter flags are array elements, which a pointer to member cannot name, so they are
  // checked apart from the cases: Parameter4 must reach index 3 and Parameter2 index 1.
  ViewerConfiguration config;
  *NumberField(&config, loupe::InfoOf(LogColumn::kParameter4).displayField) = 1;
  *NumberField(&config, loupe::InfoOf(LogColumn::kParameter2).logField) = 1;
  EXPECT_EQ(config.display.parameter[3], 1);
  EXPECT_EQ(config.log.parameter[1], 1);
  for (LogColumn fixed : {LogColumn::kServer, LogColumn::kSource}) EXPECT_EQ(loupe::InfoOf(fixed).displayField, 0);
}

TEST(ColumnTable, CellsShowDecimalsHexAndOnlyTheParametersTheItemHas) {
  LogRecord r = Record(QStringLiteral("Disk almost full"), {QStringLiteral("C:"), QStringLiteral("97")});
  r.severity = -3;
  r.lineNumber = 120;
  r.clsid = QStringLiteral("{DABD6004-1998-11D1-B9E5-00805FCD9693}");
  struct Case {
    LogColumn column;
    qint32 code32, result;
    const char* text;
  };
  // Each row sets the number its own column reads and leaves the other at 0. -2147024894 has the
  // same 32 bits as 80070002; AB and 1F show that small values get no leading zeros.
  const Case cases[] = {
      {LogColumn::kSeverity, 0, 0, "-3"},
      {LogColumn::kCode, 0, 0, "12"},
      {LogColumn::kLineNumber, 0, 0, "120"},
      {LogColumn::kClsid, 0, 0, "{DABD6004-1998-11D1-B9E5-00805FCD9693}"},
      {LogColumn::kCode32, 0x40047004, 0, "40047004"},
      {LogColumn::kCode32, 0xAB, 0, "AB"},
      {LogColumn::kCode32, 0, 0, "0"},
      {LogColumn::kResultCode, 0, -2147024894, "80070002"},
      {LogColumn::kResultCode, 0, -1, "FFFFFFFF"},
      {LogColumn::kResultCode, 0, 0x1F, "1F"},
      {LogColumn::kParameterCount, 0, 0, "2"},
      {LogColumn::kParameter1, 0, 0, "C:"},
      {LogColumn::kParameter2, 0, 0, "97"},
      {LogColumn::kParameter3, 0, 0, ""},
      {LogColumn::kParameter5, 0, 0, ""},
  };
  for (const Case& c : cases) {
    r.code32 = c.code32;
    r.resultCode = c.result;
    EXPECT_EQ(CellText(r, c.column), QString::fromUtf8(c.text)) << HeaderOf(c.column).toStdString();
  }
  // The date's form is the locale's, so only the year is asked for, with four digits or two. The
  // hour is left out below because its form varies too; the seconds must show even where the short
  // time format has none.
  EXPECT_TRUE(CellText(r, LogColumn::kTime).contains(QStringLiteral("2026")) ||
              CellText(r, LogColumn::kTime).contains(QStringLiteral("26")));
  EXPECT_TRUE(CellText(r, LogColumn::kTime).contains(QStringLiteral("05:07")));
}

QStringList Descriptions(const EventListModel& model) {
  QStringList out;
  for (int row = 0; row < model.rowCount(); ++row) out.append(model.RecordAt(row).description);
  return out;
}

TEST(EventList, KeepsTheNewestRowsHoweverTheAppendsAreBatched) {
  // Flushing after every append is the one-row-at-a-time list; any batching must leave the same rows.
  for (int flushEvery : {1, 2, 3, 7, 100}) {
    EventListModel model;
    model.SetCapacity(3);
    for (int i = 0; i < 10; ++i) {
      model.Append(Record(QString::number(i)));
      if ((i + 1) % flushEvery == 0) model.Flush();
    }
    model.Flush();
    EXPECT_EQ(Descriptions(model), (QStringList{"7", "8", "9"})) << "flush every " << flushEvery;
  }
}

TEST(EventList, ASmallerCapacityTrimsTheOldestAtTheNextFlushAndClearDropsEverything) {
  EventListModel model;
  model.SetCapacity(5);
  for (int i = 0; i < 5; ++i) model.Append(Record(QString::number(i)));
  model.Flush();
  model.SetCapacity(2);
  // Six records now compete for two places, so 0 to 3 go and the newest of the old rows stays
  // beside the new one.
  model.Append(Record(QStringLiteral("5")));
  model.Flush();
  EXPECT_EQ(Descriptions(model), (QStringList{"4", "5"}));
  model.Append(Record(QStringLiteral("queued")));
  model.Clear();
  // The record was appended but not yet flushed when Clear ran. False says Flush found nothing to
  // add: Clear has to empty the queue as well as the rows, or the old record would turn up in the
  // cleared list.
  EXPECT_FALSE(model.Flush());
  EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
}  // namespace kel::view
