/*
 * Answers what the list and the disk log ask about columns from one table, loupe::LogColumns().
 * The two selecting functions walk it in order and look up the configuration field each entry
 * names, so the table alone ties a column to its flags. Cell text is made in two steps:
 * PropertyText gives the plain value, and CellText turns it into hexadecimal where the table says
 * so.
 */
#include "LoupeView/DisplayColumns.h"

#include <QLocale>

#include "LoupeView/ConfigurationFile.h"

namespace kel::view {
namespace {

QString Latin1(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QList<LogColumn> ColumnsFor(const ViewerConfiguration& config) {
  QList<LogColumn> columns;
  for (const loupe::LogColumnInfo& info : loupe::LogColumns()) {
    // Checked first, so the display field of a column the list cannot show is never looked up.
    if (info.listHeader.empty()) continue;
    if (info.id == LogColumn::kTime || NumberField(config, info.displayField) != 0) columns.append(info.id);
  }
  return columns;
}

loupe::LogColumnSet LogColumnsFor(const ViewerConfiguration& config) {
  loupe::LogColumnSet columns;
  for (const loupe::LogColumnInfo& info : loupe::LogColumns()) {
    // Field 0 means the column has no log flag; it stays as the new set has it.
    if (info.logField != 0) columns.Select(info.id, NumberField(config, info.logField) != 0);
  }
  return columns;
}

QString HeaderOf(LogColumn column) { return Latin1(loupe::InfoOf(column).listHeader); }

QString LogHeaderOf(LogColumn column) { return Latin1(loupe::InfoOf(column).header); }

int DefaultWidthOf(LogColumn column) { return loupe::InfoOf(column).width; }

QString GeneralDate(const QDateTime& time) {
  // Every painted Time cell asks: the format is worked out once, from the locale the viewer started with.
  static const QString timeFormat = [] {
    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    // A log is read to the millisecond (the item has them): a short time format without seconds gets them
    // after the minutes, and the seconds get their milliseconds.
    if (!format.contains(QLatin1Char('s'))) {
      // "h:mm AP" becomes "h:mm:ss AP" here and "h:mm:ss.zzz AP" below. A format without "mm" gets
      // no seconds, and then no milliseconds either.
      qsizetype minutes = format.indexOf(QStringLiteral("mm"));
      if (minutes >= 0) format.insert(minutes + 2, QStringLiteral(":ss"));
    }
    qsizetype seconds = format.lastIndexOf(QLatin1Char('s'));
    if (seconds >= 0 && !format.contains(QLatin1Char('z'))) format.insert(seconds + 1, QStringLiteral(".zzz"));
    return format;
  }();
  QLocale locale;
  return locale.toString(time.date(), QLocale::ShortFormat) + QLatin1Char(' ') + locale.toString(time.time(), timeFormat);
}

// The cast comes first because a negative number would otherwise be written with a minus sign: -1
// gives FFFFFFFF.
QString Hex32(qint32 value) { return QString::number(static_cast<quint32>(value), 16).toUpper(); }

QString PropertyText(const LogRecord& r, const loupe::LogColumnInfo& info) {
  using P = loupe::ItemProperty;
  switch (info.property) {
    case P::kServer: return r.server;
    case P::kSource: return r.source;
    case P::kTime: return GeneralDate(r.time);
    case P::kSeverity: return QString::number(r.severity);
    case P::kCategory: return QString::number(r.category);
    case P::kCode: return QString::number(r.code);
    case P::kClsid: return r.clsid;
    case P::kCode32: return QString::number(r.code32);
    case P::kDescription: return r.description;
    case P::kFileName: return r.fileName;
    case P::kFunctionName: return r.functionName;
    case P::kIid: return r.iid;
    case P::kLineNumber: return QString::number(r.lineNumber);
    case P::kResultCode: return QString::number(r.resultCode);
    case P::kParameterCount: return QString::number(r.parameters.size());
    // The index counts from 0: with two parameters, index 2 (Parameter 3) gives an empty text
    // instead of reading past the end.
    case P::kParameterValue: return info.parameter < r.parameters.size() ? r.parameters[info.parameter] : QString();
  }
  return {};
}

QString CellText(const LogRecord& r, LogColumn column) {
  const loupe::LogColumnInfo& info = loupe::InfoOf(column);
  QString text = PropertyText(r, info);
  // Reads the decimal text back as a number, so a hex column must be a signed 32-bit property:
  // "-2147024894" becomes 80070002, while text that is no number would show as 0.
  return info.hex ? Hex32(text.toInt()) : text;
}

}  // namespace kel::view
