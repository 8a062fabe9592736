#pragma once
// The configuration the whole viewer shares: the connection, the display and log columns and the log format.
// Configuration files hold exactly these fields in this order (see ConfigurationFile.h).
#include <QString>

namespace kel::view {

// The display columns' flags, in the configuration's field order.
struct DisplayFlags {
  qint16 category = 0;
  qint16 clsid = 0;
  qint16 code = 0;
  qint16 code32 = 0;
  qint16 description = 0;
  qint16 fileName = 0;
  qint16 functionName = 0;
  qint16 iid = 0;
  qint16 lineNumber = 0;
  qint16 resultCode = 0;
  qint16 severity = 0;
  qint16 time = 0;  // stored, shown and saved; the list always has its Time column
  qint16 parameterCount = 0;
  qint16 parameter[5] = {0, 0, 0, 0, 0};
  bool operator==(const DisplayFlags&) const = default;
};

// The disk log's optional columns' flags, in the configuration's field order.
struct LogFlags {
  qint16 clsid = 0;
  qint16 code32 = 0;
  qint16 description = 0;
  qint16 fileName = 0;
  qint16 functionName = 0;
  qint16 iid = 0;
  qint16 lineNumber = 0;
  qint16 resultCode = 0;
  qint16 parameterCount = 0;
  qint16 parameter[5] = {0, 0, 0, 0, 0};
  bool operator==(const LogFlags&) const = default;
};

inline const QString kLogFormatCsv = QStringLiteral("CSV");
inline const QString kLogFormatXml = QStringLiteral("XML");

// Before the first ResetData every field is zero or empty; an empty log format counts as not "CSV".
struct ViewerConfiguration {
  qint16 leading = 0;  // written and read, used by nothing
  QString server;
  QString source;
  DisplayFlags display;
  LogFlags log;
  qint16 enableLogging = 0;  // stored, shown and saved; logging does not depend on it
  QString logFormat;
  bool operator==(const ViewerConfiguration&) const = default;
};

// Every field to its default: Description, FunctionName, Time and Parameter 1 and 2 shown; Description and
// Parameter 1 and 2 logged; logging enabled, in CSV.
void ResetData(ViewerConfiguration* config);

}  // namespace kel::view
