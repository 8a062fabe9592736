/*
 * Turns a viewer configuration into a text of comma-separated fields and back, and finds single
 * number fields by position. FieldsOf lists pointers to the members in file order; the writer, the
 * parser and NumberField all use that one list, so its order is the file format. ReadConfiguration
 * opens the file and limits its size, and ParseConfiguration takes the text apart through
 * FieldReader. WriteConfiguration refuses strings that cannot be stored before ConfigurationText
 * builds the text. The optional results carry what went wrong, and nullopt means success.
 */
#include "LoupeView/ConfigurationFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>
#include <QSaveFile>
#include <QStringList>
#include <variant>
#include <vector>

namespace kel::view {
namespace {

// 3 connection fields, 18 display flags, 14 log flags, then enableLogging and logFormat: 3 + 18 +
// 14 + 2 = 37. FieldsOf must yield exactly this many, since EndsLine and the messages count on it.
constexpr int kFieldCount = 37;

// The fields in file order: a 16-bit number or a string (const for the writer).
template <class Config>
auto FieldsOf(Config* c) {
  using Number = decltype(&c->leading);
  using Text = decltype(&c->server);
  // The pointers lead into *c, which must outlive the list. Moving or inserting an entry changes
  // how existing files are read, where EndsLine breaks the lines and which numbers NumberField
  // takes.
  std::vector<std::variant<Number, Text>> fields{&c->leading, &c->server, &c->source};
  auto& d = c->display;
  for (Number f : {&d.category, &d.clsid, &d.code, &d.code32, &d.description, &d.fileName, &d.functionName, &d.iid,
                   &d.lineNumber, &d.resultCode, &d.severity, &d.time, &d.parameterCount}) {
    fields.emplace_back(f);
  }
  for (auto& p : d.parameter) fields.emplace_back(&p);
  auto& l = c->log;
  for (Number f : {&l.clsid, &l.code32, &l.description, &l.fileName, &l.functionName, &l.iid, &l.lineNumber,
                   &l.resultCode, &l.parameterCount}) {
    fields.emplace_back(f);
  }
  for (auto& p : l.parameter) fields.emplace_back(&p);
  fields.emplace_back(&c->enableLogging);
  fields.emplace_back(&c->logFormat);
  return fields;
}

// Where the writer starts a new line: after the connection, the display flags and the log flags.
bool EndsLine(std::size_t index) { return index == 2 || index == 20 || index == 34 || index == kFieldCount - 1; }

bool IsLineEnd(QChar c) { return c == QLatin1Char('\r') || c == QLatin1Char('\n'); }

// Reads the fields one after the other, each ended by a comma, a line end or the end of the text.
class FieldReader {
 public:
  // Keeps a reference, so the text must outlive the reader.
  explicit FieldReader(const QString& text) : text_(text) {}

  // Also true after a trailing comma, which therefore does not announce one more empty field.
  bool AtEnd() {
    SkipBlanks();
    return pos_ >= text_.size();
  }
  // The next field's text (a string between quotes loses them); what is wrong otherwise.
  std::optional<QString> Next(QString* out) {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == QLatin1Char('"')) {
      // The string runs to the next quote, so it may hold commas and line ends. A quote inside it
      // cannot be escaped.
      qsizetype close = text_.indexOf(QLatin1Char('"'), pos_ + 1);
      if (close < 0) return QStringLiteral("its closing quote is missing");
      *out = text_.mid(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else {
      // The value may be empty: in 1,,2 the second call stops at once, yields an empty text and
      // takes the comma.
      qsizetype start = pos_;
      while (pos_ < text_.size() && text_[pos_] != QLatin1Char(',') && !IsLineEnd(text_[pos_])) ++pos_;
      *out = text_.mid(start, pos_ - start).trimmed();
      // It could not be written back: the writer puts strings between quotes.
      if (out->contains(QLatin1Char('"'))) return QStringLiteral("a double quote inside a value not written between quotes");
    }
    SkipBlanks();
    if (pos_ >= text_.size()) return std::nullopt;
    if (text_[pos_] == QLatin1Char(',')) {
      ++pos_;
    } else if (IsLineEnd(text_[pos_])) {
      // CR LF is one line end. Taking the CR alone would leave the LF to be read as an empty
      // field.
      if (text_[pos_] == QLatin1Char('\r') && pos_ + 1 < text_.size() && text_[pos_ + 1] == QLatin1Char('\n')) ++pos_;
      ++pos_;
    } else {
      // Reached only after a quoted string, as in "abc"x, because an unquoted value has already
      // run up to a separator or the end.
      return QStringLiteral("a comma or a line end was expected after it");
    }
    return std::nullopt;
  }

 private:
  // Line ends are not skipped here, so a blank line between fields reads as an empty field.
  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == QLatin1Char(' ') || text_[pos_] == QLatin1Char('\t'))) ++pos_;
  }
  const QString& text_;
  qsizetype pos_ = 0;
};

}  // namespace

std::optional<QString> UnstorableText(const QString& field, const QString& value) {
  if (!value.contains(QLatin1Char('"'))) return std::nullopt;
  return QStringLiteral("%1 cannot hold a double quote (\"): configuration files keep it between quotes").arg(field);
}

std::optional<QString> ConfigurationRefusal(const ViewerConfiguration& config) {
  if (auto wrong = UnstorableText(QStringLiteral("The server name"), config.server)) return wrong;
  if (auto wrong = UnstorableText(QStringLiteral("The source name"), config.source)) return wrong;
  return UnstorableText(QStringLiteral("The log format"), config.logFormat);
}

// Does not check the strings itself: a quote in one of them would end it early when read back, so
// callers ask ConfigurationRefusal first.
QString ConfigurationText(const ViewerConfiguration& config) {
  QString text;
  auto fields = FieldsOf(&config);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto* number = std::get_if<const qint16*>(&fields[i])) {
      text += QString::number(**number);
    } else {
      text += QLatin1Char('"') + *std::get<const QString*>(fields[i]) + QLatin1Char('"');
    }
    // The parser treats a comma and a line end alike; the breaks only group the fields.
    text += EndsLine(i) ? QStringLiteral("\r\n") : QStringLiteral(",");
  }
  return text;
}

std::optional<QString> ParseConfiguration(const QString& text, ViewerConfiguration* config) {
  // Filled first and copied to config at the very end, so a refused text leaves the caller's
  // configuration unchanged.
  ViewerConfiguration read;
  auto fields = FieldsOf(&read);
  FieldReader reader(text);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Asked before each field because at the end of the text Next would report an empty value, not
    // an error.
    if (reader.AtEnd()) {
      return QStringLiteral("it ends after %1 of its %2 fields").arg(i).arg(kFieldCount);
    }
    QString value;
    if (auto wrong = reader.Next(&value)) return QStringLiteral("field %1: %2").arg(i + 1).arg(*wrong);
    if (std::holds_alternative<QString*>(fields[i])) {
      *std::get<QString*>(fields[i]) = value;
      continue;
    }
    bool ok = false;
    // Accepts -32768 to 32767; 40000 or an empty value clears ok. Quotes are already gone here, so
    // a quoted "5" is read as 5.
    qint16 number = value.toShort(&ok);
    if (!ok) return QStringLiteral("field %1: \"%2\" is not a 16-bit number").arg(i + 1).arg(value);
    *std::get<qint16*>(fields[i]) = number;
  }
  // The line end after the last field was taken with it, but a further blank line counts as more
  // content.
  if (!reader.AtEnd()) return QStringLiteral("it holds more than %1 fields").arg(kFieldCount);
  // Empty is what a configuration saved before any reset holds.
  if (!read.logFormat.isEmpty() && read.logFormat != kLogFormatCsv && read.logFormat != kLogFormatXml) {
    return QStringLiteral("field %1: \"%2\" is not a log format (CSV or XML)").arg(kFieldCount).arg(read.logFormat);
  }
  *config = read;
  return std::nullopt;
}

std::optional<QString> ReadConfiguration(const QString& path, ViewerConfiguration* config) {
  // Opened without waiting (a named pipe would block until someone writes into it) and read only when it is
  // a regular file.
  int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Both texts go into one arg call, so a "%2" within the path is not taken for a placeholder.
  if (fd < 0) return QStringLiteral("Cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
  struct stat info {};
  QFile file;
  // The tests run in this order, and file takes the descriptor over only in the last one. From
  // then on AutoCloseHandle closes it along with file; after a failure it is closed here.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return QStringLiteral("Cannot open %1: it is not a regular file").arg(path);
  }
  // A configuration is a few hundred bytes; anything far larger is not one.
  constexpr qint64 kMaxBytes = 1 << 20;
  // Asks for one byte above the limit: getting 1048577 bytes proves the file too large without
  // reading the rest.
  QByteArray bytes = file.read(kMaxBytes + 1);
  if (bytes.size() > kMaxBytes) return QStringLiteral("%1 is not a configuration file: it is too large").arg(path);
  if (auto wrong = ParseConfiguration(QString::fromUtf8(bytes), config)) {
    return QStringLiteral("%1 is not a configuration file: %2").arg(path, *wrong);
  }
  return std::nullopt;
}

std::optional<QString> WriteConfiguration(const QString& path, const ViewerConfiguration& config) {
  if (auto wrong = ConfigurationRefusal(config)) return QStringLiteral("Cannot save %1: %2").arg(path, *wrong);
  // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed save
  // leaves an existing configuration as it was.
  QSaveFile file(path);
  QByteArray bytes = ConfigurationText(config).toUtf8();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    return QStringLiteral("Cannot save %1: %2").arg(path, file.errorString());
  }
  return std::nullopt;
}

// Fields count from 1 in file order: 1 is leading and 36 is enableLogging. Strings, such as 2
// (server), and numbers out of range give nullptr. The pointer leads into config.
qint16* NumberField(ViewerConfiguration* config, int field) {
  auto fields = FieldsOf(config);
  if (field < 1 || static_cast<std::size_t>(field) > fields.size()) return nullptr;
  qint16** number = std::get_if<qint16*>(&fields[static_cast<std::size_t>(field) - 1]);
  return number ? *number : nullptr;
}

qint16 NumberField(const ViewerConfiguration& config, int field) {
  // The cast only shares the lookup above; nothing is written through the pointer. A result of 0
  // can also mean that there is no such number field.
  const qint16* number = NumberField(const_cast<ViewerConfiguration*>(&config), field);
  return number ? *number : 0;
}

QString QtFilterOf(const QString& filter) {
  QStringList parts = filter.split(QLatin1Char('|'));
  QStringList entries;
  // Takes pairs of a label and its patterns; a last part without a partner is dropped.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    // "Text|*.txt;*.log" becomes "Text (*.txt *.log)". A label that already has a parenthesis
    // stays as it is, and its patterns part is not used.
    entries.append(parts[i].contains(QLatin1Char('(')) ? parts[i] : parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')'));
  }
  return entries.join(QStringLiteral(";;"));
}

}  // namespace kel::view
