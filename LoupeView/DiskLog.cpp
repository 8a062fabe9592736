/*
 * Turns log records into a CSV text file or an XML document, one log per monitoring run.
 * ForEachColumn decides which columns exist and in what order, and the CSV header, the CSV lines
 * and the XML items are all built from it, so they cannot drift apart. Open copies the
 * configuration and sets either text_ or xml_; Write and Close choose the format by which of the
 * two is set. CSV lines go to the file at once, while XML grows in memory and reaches the disk
 * only in Close.
 */
#include "LoupeView/DiskLog.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace kel::view {
namespace {

const QString kLineEnd = QStringLiteral("\r\n");

// One optional column of the log: its header, whether the flags select it, and its value.
struct LogColumn {
  const char* header;
  // A pointer to a member, applied to the LogFlags of the configuration at hand, so that one
  // constant table serves every configuration.
  qint16 LogFlags::*flag;
  QString (*value)(const LogRecord&);
};

QString Quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// The order here is the order in the file. The headers also serve as XML element names, so a new
// one must be a valid name without blanks. ParameterCount gives the record's real number of
// parameters, whichever parameter columns are selected.
const LogColumn kOptionalColumns[] = {
    {"CLSID", &LogFlags::clsid, [](const LogRecord& r) { return r.clsid; }},
    {"Code32", &LogFlags::code32, [](const LogRecord& r) { return QString::number(r.code32); }},
    {"Description", &LogFlags::description, [](const LogRecord& r) { return r.description; }},
    {"FileName", &LogFlags::fileName, [](const LogRecord& r) { return r.fileName; }},
    {"FunctionName", &LogFlags::functionName, [](const LogRecord& r) { return r.functionName; }},
    {"IID", &LogFlags::iid, [](const LogRecord& r) { return r.iid; }},
    {"LineNumber", &LogFlags::lineNumber, [](const LogRecord& r) { return QString::number(r.lineNumber); }},
    {"ResultCode", &LogFlags::resultCode, [](const LogRecord& r) { return QString::number(r.resultCode); }},
    {"ParameterCount", &LogFlags::parameterCount,
     [](const LogRecord& r) { return QString::number(r.parameters.size()); }},
};

QString ParameterHeader(int k) { return QStringLiteral("Parameter%1").arg(k + 1); }

// Every present column's header and value for one item, in file order.
template <class Visit>
void ForEachColumn(const ViewerConfiguration& config, const LogRecord& r, Visit visit) {
  // These six columns are always present; the flags only govern what follows.
  visit(QStringLiteral("Server"), config.server);
  visit(QStringLiteral("Source"), config.source);
  visit(QStringLiteral("Time"), CsvTime(r.time));
  visit(QStringLiteral("Severity"), QString::number(r.severity));
  visit(QStringLiteral("Category"), QString::number(r.category));
  visit(QStringLiteral("Code"), QString::number(r.code));
  for (const LogColumn& column : kOptionalColumns) {
    if (config.log.*column.flag != 0) visit(QLatin1String(column.header), column.value(r));
  }
  for (int k = 0; k < 5; ++k) {
    // A selected column is visited even when the record has no such parameter, with an empty
    // value. With two parameters and Parameter4 selected, the line still gets its field, so all
    // lines have as many columns as the header.
    if (config.log.parameter[k] != 0) visit(ParameterHeader(k), k < r.parameters.size() ? r.parameters[k] : QString());
  }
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

// A NUL is removed because the system would take it as the end of the path.
QString FileNamePart(QString text) { return text.replace(QLatin1Char('/'), QLatin1Char('_')).remove(QChar(0)); }

}  // namespace

QString CsvTime(const QDateTime& time) { return time.toString(QStringLiteral("MM/dd/yyyy HH:mm:ss")); }

QString DiskLogBaseName(const QString& server, const QString& source, const QDateTime& start) {
  QString name;
  if (!server.isEmpty() && server != QStringLiteral(".")) name = FileNamePart(server) + QLatin1Char('_');
  QDate d = start.date();
  QTime t = start.time();
  // Server "PC1" and source "App" started on 3 July 2026 at 09:05:07 give "PC1_App_732026_957".
  // The arg calls apply to the literal alone, so a "%1" inside the source is not taken for a
  // placeholder.
  name += FileNamePart(source) + QStringLiteral("_%1%2%3_%4%5%6")
                                     .arg(d.month()).arg(d.day()).arg(d.year())
                                     .arg(t.hour()).arg(t.minute()).arg(t.second());
  return name;
}

QString CsvHeader(const LogFlags& flags) {
  ViewerConfiguration config;
  config.log = flags;
  QStringList headers;
  // Visits the columns of an empty record and keeps only the headers; the configuration needs
  // nothing but the flags for this.
  ForEachColumn(config, LogRecord{}, [&](const QString& header, const QString&) { headers.append(header); });
  return headers.join(QLatin1Char(','));
}

QString CsvLine(const ViewerConfiguration& config, const LogRecord& r) {
  QString line;
  bool first = true;
  ForEachColumn(config, r, [&](const QString& header, const QString& value) {
    // An empty line cannot serve as the sign of the first column: with an empty server the line is
    // still empty when the source arrives, and the comma between them would be lost.
    if (!first) line += QLatin1Char(',');
    first = false;
    bool quoted = header == QLatin1String("Description") || header == QLatin1String("FileName");
    line += quoted ? Quoted(value) : value;
  });
  return line;
}

DiskLog::DiskLog() = default;
// Saves an XML log that was never closed explicitly. A destructor cannot report a failure, so
// callers who need to know must call Close themselves.
DiskLog::~DiskLog() { Close(); }

bool DiskLog::IsOpen() const { return text_ || xml_; }

std::optional<QString> DiskLog::Open(const ViewerConfiguration& config, const QString& folder, const QDateTime& start) {
  // Must come before path_ and config_ change, since Close saves a pending XML document to path_.
  Close();
  config_ = config;
  bool xml = config.logFormat == kLogFormatXml;
  QString dir = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
  path_ = dir + DiskLogBaseName(config.server, config.source, start) + (xml ? QStringLiteral(".xml") : QStringLiteral(".txt"));
  if (xml) {
    // The document is written at close; a folder that cannot take it fails now, not after the whole run.
    QFileInfo info(folder);
    if (!info.isDir() || !info.isWritable()) return QStringLiteral("The log folder %1 cannot be written").arg(folder);
    xml_ = std::make_unique<QDomDocument>();
    xml_->appendChild(xml_->createProcessingInstruction(QStringLiteral("xml"),
                                                        QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = xml_->createElement(QStringLiteral("LoupeLog"));
    root.setAttribute(QStringLiteral("Server"), XmlSafe(config.server));
    root.setAttribute(QStringLiteral("Source"), XmlSafe(config.source));
    xml_->appendChild(root);
    return std::nullopt;
  }
  auto file = std::make_unique<QFile>(path_);
  // Opened without the Text flag, so the CR LF written below reaches the file as it is on every
  // platform.
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return QStringLiteral("Cannot create the log %1: %2").arg(path_, file->errorString());
  }
  // Taken over only after the file has opened, so a failed open leaves the log closed.
  text_ = std::move(file);
  QByteArray header = (CsvHeader(config.log) + kLineEnd).toUtf8();
  if (text_->write(header) != header.size() || !text_->flush()) {
    return QStringLiteral("Cannot write the log %1: %2").arg(path_, text_->errorString());
  }
  return std::nullopt;
}

std::optional<QString> DiskLog::Write(const LogRecord& record) {
  if (text_) {
    QByteArray line = (CsvLine(config_, record) + kLineEnd).toUtf8();
    // Each line reaches the file at once: a reader following the log sees the live stream.
    if (text_->write(line) != line.size() || !text_->flush()) {
      return QStringLiteral("Cannot write to the log %1: %2").arg(path_, text_->errorString());
    }
    return std::nullopt;
  }
  if (xml_) {
    QDomElement item = xml_->createElement(QStringLiteral("Item"));
    ForEachColumn(config_, record, [&](const QString& header, const QString& value) {
      QDomElement field = xml_->createElement(header);
      // An empty value gets no text node, but its element is still added, so each item has the
      // same children.
      if (!value.isEmpty()) field.appendChild(xml_->createTextNode(XmlSafe(value)));
      item.appendChild(field);
    });
    xml_->documentElement().appendChild(item);
  }
  return std::nullopt;
}

// Safe to repeat: with nothing open it does nothing and reports no failure.
std::optional<QString> DiskLog::Close() {
  std::optional<QString> failure;
  if (text_) {
    text_->close();
    // Closing may still write buffered data, so the error is looked at afterwards, and before the
    // reset that destroys the file object and its message.
    if (text_->error() != QFileDevice::NoError) {
      failure = QStringLiteral("Cannot close the log %1: %2").arg(path_, text_->errorString());
    }
    text_.reset();
  }
  if (xml_) {
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failed save does
    // not leave half a document under the log's name.
    QSaveFile file(path_);
    // The document is serialised with LF alone. The replacement also reaches line feeds inside
    // values, which XML parsers read back as LF.
    QByteArray bytes = xml_->toByteArray(1).replace("\n", "\r\n");
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
      failure = QStringLiteral("Cannot save the log %1: %2").arg(path_, file.errorString());
    }
    xml_.reset();
  }
  return failure;
}

}  // namespace kel::view
