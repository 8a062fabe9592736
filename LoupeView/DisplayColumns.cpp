/*
 * Turns display flags into the ordered columns of the list, and a column plus a record into the
 * text of one cell. ColumnsFor picks the columns; HeaderOf, DefaultWidthOf and CellText then
 * answer for one column at a time, so no caller needs to know which flag belongs to which column.
 * EventListModel shows the CellText results and EventFilterModel searches the same strings, so a
 * change of format here also changes what the quick filter matches. The parameter columns are
 * computed by distance from Parameter1 and need consecutive enumerators.
 */
#include "LoupeView/DisplayColumns.h"

#include <QLocale>

namespace kel::view {

QList<DisplayColumn> ColumnsFor(const DisplayFlags& f) {
  QList<DisplayColumn> columns{DisplayColumn::Time};
  // The order of this array is the order on screen, because the loop below only skips entries and
  // never sorts. A new column needs its entry at the place where it should appear.
  const std::pair<qint16, DisplayColumn> optional[] = {
      {f.severity, DisplayColumn::Severity},       {f.category, DisplayColumn::Category},
      {f.code, DisplayColumn::Code},               {f.clsid, DisplayColumn::Clsid},
      {f.code32, DisplayColumn::Code32},           {f.description, DisplayColumn::Description},
      {f.fileName, DisplayColumn::FileName},       {f.functionName, DisplayColumn::Function},
      {f.iid, DisplayColumn::Iid},                 {f.lineNumber, DisplayColumn::LineNumber},
      {f.resultCode, DisplayColumn::Result},       {f.parameterCount, DisplayColumn::ParameterCount},
      {f.parameter[0], DisplayColumn::Parameter1}, {f.parameter[1], DisplayColumn::Parameter2},
      {f.parameter[2], DisplayColumn::Parameter3}, {f.parameter[3], DisplayColumn::Parameter4},
      {f.parameter[4], DisplayColumn::Parameter5},
  };
  for (const auto& [flag, column] : optional) {
    // Any nonzero value counts as set, not just 1.
    if (flag != 0) columns.append(column);
  }
  return columns;
}

QString HeaderOf(DisplayColumn column) {
  switch (column) {
    case DisplayColumn::Time: return QStringLiteral("Time");
    case DisplayColumn::Severity: return QStringLiteral("Severity");
    case DisplayColumn::Category: return QStringLiteral("Category");
    case DisplayColumn::Code: return QStringLiteral("Code");
    case DisplayColumn::Clsid: return QStringLiteral("CLSID");
    case DisplayColumn::Code32: return QStringLiteral("Code32");
    case DisplayColumn::Description: return QStringLiteral("Description");
    case DisplayColumn::FileName: return QStringLiteral("File Name");
    case DisplayColumn::Function: return QStringLiteral("Function");
    case DisplayColumn::Iid: return QStringLiteral("IID");
    case DisplayColumn::LineNumber: return QStringLiteral("Line #");
    case DisplayColumn::Result: return QStringLiteral("Result");
    case DisplayColumn::ParameterCount: return QStringLiteral("Parameter #");
    default: break;
  }
  // Only the parameter columns get here. Parameter3 lies two after Parameter1, so it gives 2 + 1
  // and the header "Parameter 3".
  return QStringLiteral("Parameter %1").arg(static_cast<int>(column) - static_cast<int>(DisplayColumn::Parameter1) + 1);
}

int DefaultWidthOf(DisplayColumn column) {
  switch (column) {
    case DisplayColumn::Time: return 150;
    case DisplayColumn::Clsid:
    case DisplayColumn::Iid: return 260;
    case DisplayColumn::Description: return 300;
    case DisplayColumn::FileName:
    case DisplayColumn::Function: return 160;
    default: return 80;
  }
}

QString GeneralDate(const QDateTime& time) {
  QLocale locale;
  QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
  // A log is read to the second: a short time format without seconds gets them after the minutes.
  if (!timeFormat.contains(QLatin1Char('s'))) {
    // A format such as "h:mm AP" becomes "h:mm:ss AP", with the seconds before the day-half
    // marker. A format without "mm" has no known place for them and is used as it is.
    qsizetype minutes = timeFormat.indexOf(QStringLiteral("mm"));
    if (minutes >= 0) timeFormat.insert(minutes + 2, QStringLiteral(":ss"));
  }
  return locale.toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ') + locale.toString(time.time(), timeFormat);
}

// The cast reads the same 32 bits as an unsigned number, so -1 gives FFFFFFFF and -2147024894
// gives 80070002.
QString Hex32(qint32 value) { return QString::number(static_cast<quint32>(value), 16).toUpper(); }

QString CellText(const LogRecord& r, DisplayColumn column) {
  switch (column) {
    case DisplayColumn::Time: return GeneralDate(r.time);
    case DisplayColumn::Severity: return QString::number(r.severity);
    case DisplayColumn::Category: return QString::number(r.category);
    case DisplayColumn::Code: return QString::number(r.code);
    case DisplayColumn::Clsid: return r.clsid;
    case DisplayColumn::Code32: return Hex32(r.code32);
    case DisplayColumn::Description: return r.description;
    case DisplayColumn::FileName: return r.fileName;
    case DisplayColumn::Function: return r.functionName;
    case DisplayColumn::Iid: return r.iid;
    case DisplayColumn::LineNumber: return QString::number(r.lineNumber);
    case DisplayColumn::Result: return Hex32(r.resultCode);
    // This counts what the item really has, which may be more than the five parameter columns can
    // show.
    case DisplayColumn::ParameterCount: return QString::number(r.parameters.size());
    default: break;
  }
  // The switch has taken every column before Parameter1, so k is never negative. With two
  // parameters, Parameter2 gives k = 1 and its text, Parameter3 gives k = 2 and an empty cell.
  qsizetype k = static_cast<int>(column) - static_cast<int>(DisplayColumn::Parameter1);
  return k < r.parameters.size() ? r.parameters[k] : QString();
}

}  // namespace kel::view
