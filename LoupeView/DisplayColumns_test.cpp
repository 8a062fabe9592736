/*
 * Checks the column table and the row ring of EventListModel that shows it. The ColumnTable tests
 * compare headers and cell texts with fixed strings. The EventList tests append numbered records
 * and read the descriptions back, so the surviving numbers tell which rows were trimmed and in
 * what order. Appended records become visible only through Flush, and that is why each test
 * flushes before it compares rows.
 */
#include "LoupeView/DisplayColumns.h"

#include <gtest/gtest.h>

#include "LoupeView/EventListModel.h"
#include "LoupeView/ViewerTestSupport.h"

namespace kel::view {
namespace {

using testing::Record;

QStringList Headers(const DisplayFlags& flags) {
  QStringList headers;
  for (DisplayColumn column : ColumnsFor(flags)) headers.append(HeaderOf(column));
  return headers;
}

DisplayFlags AllFlags() {
  DisplayFlags f;
  // The loop writes through pointers to the named flags, so a flag added to DisplayFlags must be
  // added here by hand. The parameter flags are an array and follow in a loop of their own.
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

  EXPECT_EQ(Headers(AllFlags()),
            (QStringList{"Time", "Severity", "Category", "Code", "CLSID", "Code32", "Description", "File Name", "Function",
                         "IID", "Line #", "Result", "Parameter #", "Parameter 1", "Parameter 2", "Parameter 3",
                         "Parameter 4", "Parameter 5"}));

  DisplayFlags some = AllFlags();
  some.time = 0;  // the list's Time column does not depend on it
  // Parameter columns keep their own numbers when others are hidden: without 1 and 4 the rest
  // still read Parameter 2, 3 and 5 and are not renumbered.
  some.category = some.clsid = some.code32 = some.parameter[0] = some.parameter[3] = 0;
  EXPECT_EQ(Headers(some), (QStringList{"Time", "Severity", "Code", "Description", "File Name", "Function", "IID",
                                        "Line #", "Result", "Parameter #", "Parameter 2", "Parameter 3", "Parameter 5"}));
}

TEST(ColumnTable, CellsShowDecimalsHexAndOnlyTheParametersTheItemHas) {
  LogRecord r = Record(QStringLiteral("Disk almost full"), {QStringLiteral("C:"), QStringLiteral("97")});
  r.severity = -3;
  r.lineNumber = 120;
  r.clsid = QStringLiteral("{DABD6004-1998-11D1-B9E5-00805FCD9693}");
  struct Case {
    DisplayColumn column;
    qint32 code32, result;
    const char* text;
  };
  // Each row sets both 32-bit fields, so no value from the row before can leak into the shared
  // record. The hexadecimal cases cover a full positive value, a short one without leading zeros,
  // zero itself and negative values with all eight digits.
  const Case cases[] = {
      {DisplayColumn::Severity, 0, 0, "-3"},
      {DisplayColumn::Code, 0, 0, "12"},
      {DisplayColumn::LineNumber, 0, 0, "120"},
      {DisplayColumn::Clsid, 0, 0, "{DABD6004-1998-11D1-B9E5-00805FCD9693}"},
      {DisplayColumn::Code32, 0x40047004, 0, "40047004"},
      {DisplayColumn::Code32, 0xAB, 0, "AB"},
      {DisplayColumn::Code32, 0, 0, "0"},
      {DisplayColumn::Result, 0, -2147024894, "80070002"},
      {DisplayColumn::Result, 0, -1, "FFFFFFFF"},
      {DisplayColumn::Result, 0, 0x1F, "1F"},
      {DisplayColumn::ParameterCount, 0, 0, "2"},
      {DisplayColumn::Parameter1, 0, 0, "C:"},
      {DisplayColumn::Parameter2, 0, 0, "97"},
      {DisplayColumn::Parameter3, 0, 0, ""},
      {DisplayColumn::Parameter5, 0, 0, ""},
  };
  for (const Case& c : cases) {
    r.code32 = c.code32;
    r.resultCode = c.result;
    EXPECT_EQ(CellText(r, c.column), QString::fromUtf8(c.text)) << HeaderOf(c.column).toStdString();
  }
  // The date follows the locale's short format, which may write the year with two digits or four,
  // so either is accepted.
  EXPECT_TRUE(CellText(r, DisplayColumn::Time).contains(QStringLiteral("2026")) ||
              CellText(r, DisplayColumn::Time).contains(QStringLiteral("26")));
  // The record's time is 09:05:07, so "05:07" is its minutes and seconds. A short time format
  // without seconds would end at the minutes and fail here.
  EXPECT_TRUE(CellText(r, DisplayColumn::Time).contains(QStringLiteral("05:07")));
}

// Reads the rows the views see; records still queued do not appear.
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
  // The five rows stay until the flush. Then 5 rows and 1 queued record make 6 against a capacity
  // of 2, so the oldest four go and "4" and "5" remain.
  model.SetCapacity(2);
  model.Append(Record(QStringLiteral("5")));
  model.Flush();
  EXPECT_EQ(Descriptions(model), (QStringList{"4", "5"}));
  model.Append(Record(QStringLiteral("queued")));
  model.Clear();
  // The record was still queued when Clear ran, so a Flush that adds nothing shows that Clear
  // emptied the queue as well as the rows.
  EXPECT_FALSE(model.Flush());
  EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
}  // namespace kel::view
