#pragma once
// The list's view of the column table (common/LogColumns.h): which columns a configuration shows, their
// headers and widths, and each cell's text.
#include <QList>
#include <QString>

#include "LoupeView/LogRecord.h"
#include "LoupeView/ViewerConfiguration.h"
#include "common/LogColumns.h"

namespace kel::view {

using loupe::LogColumn;

// Time always, then the list columns whose display flag is set, in table order. The Time flag does not matter.
QList<LogColumn> ColumnsFor(const ViewerConfiguration& config);
// The disk log's: the leading six, then those whose log flag is set.
loupe::LogColumnSet LogColumnsFor(const ViewerConfiguration& config);
QString HeaderOf(LogColumn column);  // the list's: "File Name"
QString LogHeaderOf(LogColumn column);  // the disk log's, and the column's name in the settings: "FileName"
int DefaultWidthOf(LogColumn column);  // pixels
// The cell's text in the list and Copy; empty for a parameter column beyond the item's parameters.
QString CellText(const LogRecord& record, LogColumn column);

// The text of the record's property as the table names it: numbers in decimal, Time as the list shows it.
QString PropertyText(const LogRecord& record, const loupe::LogColumnInfo& info);

// Time in the system's general date format: the locale's short date and its time with seconds and
// milliseconds ("7/3/26 9:05:07.250 AM").
QString GeneralDate(const QDateTime& time);
// Upper-case hexadecimal without prefix or leading zeros; negative values show all eight digits.
QString Hex32(qint32 value);

}  // namespace kel::view
