#include "LoupeView/DiskLog.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "common/LogColumns.h"

namespace kel::view {
namespace {

using loupe::LogColumn;

loupe::LogColumnSet Columns(const LogFlags& flags) {
  loupe::LogColumnSet columns;
  columns.Select(LogColumn::kClsid, flags.clsid != 0);
  columns.Select(LogColumn::kCode32, flags.code32 != 0);
  columns.Select(LogColumn::kDescription, flags.description != 0);
  columns.Select(LogColumn::kFileName, flags.fileName != 0);
  columns.Select(LogColumn::kFunctionName, flags.functionName != 0);
  columns.Select(LogColumn::kIid, flags.iid != 0);
  columns.Select(LogColumn::kLineNumber, flags.lineNumber != 0);
  columns.Select(LogColumn::kResultCode, flags.resultCode != 0);
  columns.Select(LogColumn::kParameterCount, flags.parameterCount != 0);
  for (std::size_t k = 0; k < loupe::kParameterColumns; ++k) {
    columns.Select(loupe::ParameterColumn(k), flags.parameter[k] != 0);
  }
  return columns;
}

QString ColumnValue(const ViewerConfiguration& config, const LogRecord& r, LogColumn column) {
  switch (column) {
    case LogColumn::kServer: return config.server;
    case LogColumn::kSource: return config.source;
    case LogColumn::kTime: return CsvTime(r.time);
    case LogColumn::kSeverity: return QString::number(r.severity);
    case LogColumn::kCategory: return QString::number(r.category);
    case LogColumn::kCode: return QString::number(r.code);
    case LogColumn::kClsid: return r.clsid;
    case LogColumn::kCode32: return QString::number(r.code32);
    case LogColumn::kDescription: return r.description;
    case LogColumn::kFileName: return r.fileName;
    case LogColumn::kFunctionName: return r.functionName;
    case LogColumn::kIid: return r.iid;
    case LogColumn::kLineNumber: return QString::number(r.lineNumber);
    case LogColumn::kResultCode: return QString::number(r.resultCode);
    case LogColumn::kParameterCount: return QString::number(r.parameters.size());
    default: {
      auto k = static_cast<qsizetype>(column) - static_cast<qsizetype>(LogColumn::kParameter1);
      return k < r.parameters.size() ? r.parameters[k] : QString();
    }
  }
}

QString HeaderText(LogColumn column) {
  std::string_view header = loupe::LogColumnHeader(column);
  return QString::fromLatin1(header.data(), static_cast<qsizetype>(header.size()));
}

// XML 1.0 carries neither most control characters nor unpaired surrogates.
QString XmlSafe(QString text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    char16_t c = text[i].unicode();
    bool control = c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r';
    bool high = QChar::isHighSurrogate(c), low = QChar::isLowSurrogate(c);
    if (high && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
      ++i;
      continue;
    }
    if (control || high || low || c == 0xFFFE || c == 0xFFFF) text[i] = QChar(0xFFFD);
  }
  return text;
}

QString FileNamePart(QString text) { return text.replace(QLatin1Char('/'), QLatin1Char('_')).remove(QChar(0)); }

}  // namespace

QString CsvTime(const QDateTime& time) { return time.toString(QStringLiteral("MM/dd/yyyy HH:mm:ss")); }

QString DiskLogBaseName(const QString& server, const QString& source, const QDateTime& start) {
  QString name;
  if (!server.isEmpty() && server != QStringLiteral(".")) name = FileNamePart(server) + QLatin1Char('_');
  QDate d = start.date();
  QTime t = start.time();
  name += FileNamePart(source) + QStringLiteral("_%1%2%3_%4%5%6")
                                     .arg(d.month()).arg(d.day()).arg(d.year())
                                     .arg(t.hour()).arg(t.minute()).arg(t.second());
  return name;
}

QString CsvHeader(const LogFlags& flags) { return QString::fromStdString(loupe::LogCsvHeader(Columns(flags))); }

QString CsvLine(const ViewerConfiguration& config, const LogRecord& r) {
  return QString::fromStdString(loupe::LogCsvLine(
      Columns(config.log), [&](LogColumn column) { return ColumnValue(config, r, column).toStdString(); }));
}

DiskLog::DiskLog() = default;
DiskLog::~DiskLog() { Close(); }

bool DiskLog::IsOpen() const { return text_ || xml_; }

std::optional<QString> DiskLog::Open(const ViewerConfiguration& config, const QString& folder, const QDateTime& start) {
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
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return QStringLiteral("Cannot create the log %1: %2").arg(path_, file->errorString());
  }
  text_ = std::move(file);
  QByteArray header = (CsvHeader(config.log) + QLatin1String(loupe::kLogLineEnd)).toUtf8();
  if (text_->write(header) != header.size() || !text_->flush()) {
    return QStringLiteral("Cannot write the log %1: %2").arg(path_, text_->errorString());
  }
  return std::nullopt;
}

std::optional<QString> DiskLog::Write(const LogRecord& record) {
  if (text_) {
    QByteArray line = (CsvLine(config_, record) + QLatin1String(loupe::kLogLineEnd)).toUtf8();
    // Each line reaches the file at once: a reader following the log sees the live stream.
    if (text_->write(line) != line.size() || !text_->flush()) {
      return QStringLiteral("Cannot write to the log %1: %2").arg(path_, text_->errorString());
    }
    return std::nullopt;
  }
  if (xml_) {
    QDomElement item = xml_->createElement(QStringLiteral("Item"));
    loupe::ForEachLogColumn(Columns(config_.log), [&](LogColumn column) {
      QDomElement field = xml_->createElement(HeaderText(column));
      QString value = ColumnValue(config_, record, column);
      if (!value.isEmpty()) field.appendChild(xml_->createTextNode(XmlSafe(value)));
      item.appendChild(field);
    });
    xml_->documentElement().appendChild(item);
  }
  return std::nullopt;
}

std::optional<QString> DiskLog::Close() {
  std::optional<QString> failure;
  if (text_) {
    text_->close();
    if (text_->error() != QFileDevice::NoError) {
      failure = QStringLiteral("Cannot close the log %1: %2").arg(path_, text_->errorString());
    }
    text_.reset();
  }
  if (xml_) {
    QSaveFile file(path_);
    QByteArray bytes = xml_->toByteArray(1).replace("\n", "\r\n");
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
      failure = QStringLiteral("Cannot save the log %1: %2").arg(path_, file.errorString());
    }
    xml_.reset();
  }
  return failure;
}

}  // namespace kel::view
