/*
 * Turns the chosen model rows into bytes, as CSV or as one JSON object per line. Both formats take
 * their headers and cell texts from the same functions and differ only in framing. CSV also starts
 * with a header line, even when no rows are given.
 */
#include "LoupeView/RowExport.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "LoupeView/EventListModel.h"

namespace kel::view {
namespace {

QString CsvField(QString text) {
  if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
      !text.contains(QLatin1Char('\r'))) {
    return text;
  }
  // The text a"b,c becomes "a""b,c". The parameter is a copy, so the caller's string stays as it
  // was.
  return QLatin1Char('"') + text.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

}  // namespace

ExportFormat ExportFormatFor(const QString& path) {
  // Only the part after the last dot counts, in any letter case: "a.json.csv" is CSV, "A.JSON" is
  // JSON lines.
  QString suffix = QFileInfo(path).suffix().toLower();
  bool json = suffix == QStringLiteral("json") || suffix == QStringLiteral("jsonl") || suffix == QStringLiteral("ndjson");
  return json ? ExportFormat::JsonLines : ExportFormat::Csv;
}

QByteArray ExportRows(const EventListModel& model, const QList<int>& rows, ExportFormat format) {
  QByteArray out;
  const QList<LogColumn>& columns = model.Columns();
  if (format == ExportFormat::Csv) {
    QStringList headers;
    for (LogColumn column : columns) headers.append(CsvField(HeaderOf(column)));
    out += headers.join(QLatin1Char(',')).toUtf8() + '\n';
  }
  for (int row : rows) {
    const LogRecord& record = model.RecordAt(row);
    if (format == ExportFormat::Csv) {
      QStringList cells;
      for (LogColumn column : columns) cells.append(CsvField(CellText(record, column)));
      out += cells.join(QLatin1Char(',')).toUtf8() + '\n';
    } else {
      QJsonObject object;
      // QJsonObject keeps its keys sorted, so members do not follow the column order. Line ends
      // inside a value are escaped, which keeps each object on one line.
      for (LogColumn column : columns) object.insert(HeaderOf(column), CellText(record, column));
      out += QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    }
  }
  return out;
}

}  // namespace kel::view
