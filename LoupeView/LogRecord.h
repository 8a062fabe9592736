#pragma once
// One log item as the viewer keeps it: every property read once when the item arrives, so the list, the disk
// log and the clipboard never call back into the item.
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace kel::view {

struct LogRecord {
  QString server;
  QString source;
  QDateTime time;  // local time
  qint16 severity = 0;
  qint16 category = 0;
  qint16 code = 0;
  QString clsid;
  qint32 code32 = 0;
  QString description;
  QString fileName;
  QString functionName;
  QString iid;
  qint32 lineNumber = 0;
  qint32 resultCode = 0;
  QStringList parameters;  // the text of each parameter's value, in the item's order
};

}  // namespace kel::view
