#pragma once
// The viewer's own disk log for one monitoring run: a CSV text file or an XML document, both UTF-8 with CR LF
// line ends and both written as the items come.
//
// CSV: the header line, then one line per item, in the columns of common/LogColumns.h: the six leading ones,
// then those the log flags select. Server and Source are the configuration's. Each line reaches the file as
// it is written.
//
// XML: <LoupeLog Server=".." Source=".."> holding one <Item> per item, whose child elements are named
// after the CSV headers of the same columns and hold the same texts (a parameter column the item has no
// parameter for is an empty element). Characters XML cannot carry become U+FFFD. The root's attributes come
// in that order. The start tag is written at open, each item as it is written, the end tag at close (a run
// without items has an empty root): a long run's log holds nothing in memory, and one cut short keeps every
// item written before.
#include <QDateTime>
#include <QDomDocument>
#include <QFile>
#include <QString>
#include <memory>
#include <optional>

#include "LoupeView/DisplayColumns.h"
#include "LoupeView/LogRecord.h"
#include "LoupeView/ViewerConfiguration.h"

namespace kel::view {

// The file name without folder or extension: [SERVER_]SOURCE_MMDDYYYY_HHMMSS; a server of "." or "" is left
// out. "/" inside the server or source becomes "_", so the name stays inside its folder.
QString DiskLogBaseName(const QString& server, const QString& source, const QDateTime& start);
QString CsvHeader(const ViewerConfiguration& config);
QString CsvLine(const ViewerConfiguration& config, const LogRecord& record);
QString CsvLineOf(const ViewerConfiguration& config, const loupe::LogColumnSet& columns, const LogRecord& record);
// "07/03/2026 09:05:07"
QString CsvTime(const QDateTime& time);

class DiskLog {
 public:
  DiskLog();
  ~DiskLog();
  DiskLog(const DiskLog&) = delete;
  DiskLog& operator=(const DiskLog&) = delete;

  // OpenDiskLog: a new log in folder for the configuration's format ("XML", anything else is CSV), named after
  // start, with "_2", "_3"... before the extension when that name is taken: an existing file is never
  // truncated. The description of what failed otherwise (a missing folder, a file that cannot
  // be created). An open log is closed first.
  std::optional<QString> Open(const ViewerConfiguration& config, const QString& folder, const QDateTime& start);
  // WriteCsvItem or WriteXmlItem, by the format the log was opened with. Nothing when no log is open. A write
  // that fails leaves the file as it was before it and says why (the system's reason).
  std::optional<QString> Write(const LogRecord& record);
  // CloseDiskLog: ends the XML document, then closes the file. The log is closed afterwards either way.
  std::optional<QString> Close();

  bool IsOpen() const;
  const QString& Path() const { return path_; }

 private:
  ViewerConfiguration config_;  // as it was at Open: a later change of columns or format does not reach this run
  loupe::LogColumnSet columns_;  // config_'s
  QString path_;
  std::optional<QString> Append(const QByteArray& bytes);

  std::unique_ptr<QFile> file_;
  // XML only: makes the elements of each item, which are written and dropped.
  std::unique_ptr<QDomDocument> xml_;
  QByteArray xmlHead_;  // the declaration and the root's start tag, without its closing ">" or "/>"
  qint64 xmlItems_ = 0;
};

}  // namespace kel::view
