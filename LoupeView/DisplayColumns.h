#pragma once
// The list's column table: which columns a display configuration shows, their headers, and each cell's text.
// The order is fixed: Time, Severity, Category, Code, CLSID, Code32, Description, File Name, Function, IID,
// Line #, Result, Parameter #, Parameter 1 to Parameter 5.
#include <QList>
#include <QString>

#include "LoupeView/LogRecord.h"
#include "LoupeView/ViewerConfiguration.h"

namespace kel::view {

enum class DisplayColumn {
  Time, Severity, Category, Code, Clsid, Code32, Description, FileName, Function, Iid, LineNumber, Result,
  ParameterCount, Parameter1, Parameter2, Parameter3, Parameter4, Parameter5,
};

// Time always, then the columns whose flag is set, in table order. The Time flag does not matter.
QList<DisplayColumn> ColumnsFor(const DisplayFlags& flags);
QString HeaderOf(DisplayColumn column);
int DefaultWidthOf(DisplayColumn column);  // pixels
// The cell's text; empty for a parameter column beyond the item's parameters.
QString CellText(const LogRecord& record, DisplayColumn column);

// Time in the system's general date format: the locale's short date and its time with seconds.
QString GeneralDate(const QDateTime& time);
// Upper-case hexadecimal without prefix or leading zeros; negative values show all eight digits.
QString Hex32(qint32 value);

}  // namespace kel::view
