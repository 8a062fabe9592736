#include "LoupeView/DiskLog.h"

#include <unistd.h>

#include <QTextStream>
#include <cerrno>
#include <cstring>

#include "common/LogColumns.h"

namespace kel::view {
namespace {

using loupe::LogColumn;

QString ColumnValue(const ViewerConfiguration& config, const LogRecord& r, LogColumn column) {
  // Server and Source are the configuration's; Time has the log's own pattern.
  if (column == LogColumn::kServer) return config.server;
  if (column == LogColumn::kSource) return config.source;
  if (column == LogColumn::kTime) return CsvTime(r.time);
  return PropertyText(r, loupe::InfoOf(column));
}

// XML 1.0 carries neither most control characters nor unpaired surrogates.
QString XmlSafe(QString text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    char16_t c = text[i].unicode();
    bool control = c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r';
    bool high = QChar::isHighSurrogate(c), low = QChar::isLowSurrogate(c);
    // A proper pair is one character in two units, such as D83D DE00, so both are kept and stepped
    // over. A surrogate that gets past this test has no partner and is replaced below.
    if (high && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
      ++i;
      continue;
    }
    // Replaces one unit by one unit, so the length and the index stay valid during the loop.
    if (control || high || low || c == 0xFFFE || c == 0xFFFF) text[i] = QChar(0xFFFD);
  }
  return text;
}

// Names that many starts within one second may take before Open gives up.
constexpr int kMaxNameSuffix = 1000;

// A NUL is removed because the system would take it as the end of the path.
QString FileNamePart(QString text) { return text.replace(QLatin1Char('/'), QLatin1Char('_')).remove(QChar(0)); }

QByteArray WithCrLf(QByteArray bytes) { return bytes.replace("\n", "\r\n"); }

// An attribute's value between double quotes, its line ends and tabs kept through normalization.
QByteArray AttributeText(const QString& value) {
  QByteArray out;
  for (char c : XmlSafe(value).toUtf8()) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#xa;"; break;
      case '\r': out += "&#xd;"; break;
      case '\t': out += "&#x9;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

QString CsvTime(const QDateTime& time) { return time.toString(QStringLiteral("MM/dd/yyyy HH:mm:ss")); }

QString DiskLogBaseName(const QString& server, const QString& source, const QDateTime& start) {
  QString name;
  if (!server.isEmpty() && server != QStringLiteral(".")) name = FileNamePart(server) + QLatin1Char('_');
  QDate d = start.date();
  QTime t = start.time();
  // Each number at its full width: unpadded, 1:11:15 and 11:1:15 gave one name.
  auto padded = [](int value, int width) { return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0')); };
  name += FileNamePart(source) + QLatin1Char('_') + padded(d.month(), 2) + padded(d.day(), 2) + padded(d.year(), 4) +
          QLatin1Char('_') + padded(t.hour(), 2) + padded(t.minute(), 2) + padded(t.second(), 2);
  return name;
}

QString CsvHeader(const ViewerConfiguration& config) {
  return QString::fromStdString(loupe::LogCsvHeader(LogColumnsFor(config)));
}

QString CsvLine(const ViewerConfiguration& config, const LogRecord& r) {
  return CsvLineOf(config, LogColumnsFor(config), r);
}

QString CsvLineOf(const ViewerConfiguration& config, const loupe::LogColumnSet& columns, const LogRecord& r) {
  return QString::fromStdString(
      loupe::LogCsvLine(columns, [&](LogColumn column) { return ColumnValue(config, r, column).toStdString(); }));
}

DiskLog::DiskLog() = default;
// Saves an XML log that was never closed explicitly. A destructor cannot report a failure, so
// callers who need to know must call Close themselves.
DiskLog::~DiskLog() { Close(); }

bool DiskLog::IsOpen() const { return file_ != nullptr; }

std::optional<QString> DiskLog::Open(const ViewerConfiguration& config, const QString& folder, const QDateTime& start) {
  Close();
  config_ = config;
  columns_ = LogColumnsFor(config);
  bool xml = config.logFormat == kLogFormatXml;
  QString dir = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
  QString base = dir + DiskLogBaseName(config.server, config.source, start);
  QString extension = xml ? QStringLiteral(".xml") : QStringLiteral(".txt");
  // A log is never truncated: a name taken (a second start within the same second) gets the next suffix.
  // Unbuffered: Append writes to the descriptor itself.
  std::unique_ptr<QFile> file;
  for (int n = 1; !file; ++n) {
    path_ = base + (n == 1 ? QString() : QStringLiteral("_%1").arg(n)) + extension;
    file = std::make_unique<QFile>(path_);
    if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) break;
    if (!file->exists() || n == kMaxNameSuffix) {
      return QStringLiteral("Cannot create the log %1: %2").arg(path_, file->errorString());
    }
    file.reset();
  }
  file_ = std::move(file);
  QByteArray head;
  if (xml) {
    // The document is written as it grows: the declaration and the root's start tag now, each item as it
    // comes (QDom writes it, at the depth it has in the document), the end tag at close.
    xml_ = std::make_unique<QDomDocument>();
    xmlItems_ = 0;
    xmlHead_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<LoupeLog Server=\"" + AttributeText(config.server) +
               "\" Source=\"" + AttributeText(config.source) + "\"";
    head = xmlHead_ + ">\r\n";
  } else {
    head = (CsvHeader(config) + QLatin1String(loupe::kLogLineEnd)).toUtf8();
  }
  return Append(head);
}

std::optional<QString> DiskLog::Append(const QByteArray& bytes) {
  // Each piece reaches the file at once: a reader following the log sees the live stream, and a viewer that
  // ends abruptly leaves everything received so far. A piece that fits only in part (a full disk) is taken
  // back, so the log holds whole lines only.
  // Written straight to the descriptor: QFile says "Unknown error" for a write the disk took only in part.
  int fd = file_->handle();
  off_t before = lseek(fd, 0, SEEK_CUR);
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, static_cast<size_t>(left));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      QString reason = written < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("nothing was written");
      if (before >= 0 && ftruncate(fd, before) == 0) lseek(fd, before, SEEK_SET);
      return QStringLiteral("Cannot write to the log %1: %2").arg(path_, reason);
    }
    data += written;
    left -= written;
  }
  return std::nullopt;
}

std::optional<QString> DiskLog::Write(const LogRecord& record) {
  if (!file_) return std::nullopt;
  if (!xml_) return Append((CsvLineOf(config_, columns_, record) + QLatin1String(loupe::kLogLineEnd)).toUtf8());
  QDomElement item = xml_->createElement(QStringLiteral("Item"));
  loupe::ForEachLogColumn(columns_, [&](LogColumn column) {
    QDomElement field = xml_->createElement(LogHeaderOf(column));
    QString value = ColumnValue(config_, record, column);
    if (!value.isEmpty()) field.appendChild(xml_->createTextNode(XmlSafe(value)));
    item.appendChild(field);
  });
  QString text;
  QTextStream stream(&text);
  item.save(stream, 1);  // at the depth of the root's children, indented as the whole document would be
  stream.flush();
  ++xmlItems_;
  return Append(WithCrLf(text.toUtf8()));
}

std::optional<QString> DiskLog::Close() {
  if (!file_) return std::nullopt;
  std::optional<QString> failure;
  if (xml_) {
    if (xmlItems_ == 0) {
      // A document without items has an empty root element.
      if (!file_->seek(0) || !file_->resize(0)) {
        failure = QStringLiteral("Cannot write to the log %1: %2").arg(path_, file_->errorString());
      } else {
        failure = Append(xmlHead_ + "/>\r\n");
      }
    } else {
      failure = Append(QByteArrayLiteral("</LoupeLog>\r\n"));
    }
    xml_.reset();
  }
  file_->close();
  if (!failure && file_->error() != QFileDevice::NoError) {
    failure = QStringLiteral("Cannot close the log %1: %2").arg(path_, file_->errorString());
  }
  file_.reset();
  return failure;
}

}  // namespace kel::view
