#pragma once
// The list's shown rows for other programs, in the list's columns and texts: CSV with the list's headers
// (RFC 4180: a field that holds a comma, a double quote or a line end is quoted, its quotes doubled), or JSON
// lines (one object per row, keyed by the list's headers). UTF-8, one row per line, LF line ends.
#include <QByteArray>
#include <QList>
#include <QString>

namespace kel::view {

class EventListModel;

enum class ExportFormat { Csv, JsonLines };

// JSON lines for ".json", ".jsonl" and ".ndjson", else CSV.
ExportFormat ExportFormatFor(const QString& path);
// rows are the model's rows, in the order they are written.
QByteArray ExportRows(const EventListModel& model, const QList<int>& rows, ExportFormat format);

}  // namespace kel::view
