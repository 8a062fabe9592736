#include "common/LogColumns.h"

namespace kel::loupe {
namespace {

constexpr std::size_t kFixedColumns = 6;

using C = LogColumn;
using P = ItemProperty;

// The configuration file holds the display flags in fields 4 to 21 (Category, CLSID, Code, Code32,
// Description, FileName, FunctionName, IID, LineNumber, ResultCode, Severity, Time, ParameterCount,
// Parameter1 to 5) and the log flags in fields 22 to 35 (CLSID to ResultCode as before, ParameterCount,
// Parameter1 to 5).
constexpr std::array<LogColumnInfo, kLogColumnCount> kColumns{{
    // id, property, parameter, header, list header, caption, display box, log box, display field, log field,
    // width, hex, quoted
    {C::kServer, P::kServer, -1, "Server", "", "", "", "", 0, 0, 80, false, false},
    {C::kSource, P::kSource, -1, "Source", "", "", "", "", 0, 0, 80, false, false},
    {C::kTime, P::kTime, -1, "Time", "Time", "Time", "chkTime", "", 15, 0, 170, false, false},
    {C::kSeverity, P::kSeverity, -1, "Severity", "Severity", "Severity", "chkSev", "", 14, 0, 80, false, false},
    {C::kCategory, P::kCategory, -1, "Category", "Category", "Category", "chkCategory", "", 4, 0, 80, false, false},
    {C::kCode, P::kCode, -1, "Code", "Code", "Code", "chkCode", "", 6, 0, 80, false, false},
    {C::kClsid, P::kClsid, -1, "CLSID", "CLSID", "CLSID", "chkCLSID", "chkLogCLSID", 5, 22, 260, false, false},
    {C::kCode32, P::kCode32, -1, "Code32", "Code32", "Code32 (hex)", "chkCode32", "chkLogCode32", 7, 23, 80, true, false},
    {C::kDescription, P::kDescription, -1, "Description", "Description", "Description", "chkDesc", "chkLogDesc", 8, 24,
     300, false, true},
    {C::kFileName, P::kFileName, -1, "FileName", "File Name", "File Name", "chkFileName", "chkLogFileName", 9, 25, 160,
     false, true},
    {C::kFunctionName, P::kFunctionName, -1, "FunctionName", "Function", "Function Name", "chkFuncName",
     "chkLogFuncName", 10, 26, 160, false, false},
    {C::kIid, P::kIid, -1, "IID", "IID", "IID", "chkIID", "chkLogIID", 11, 27, 260, false, false},
    {C::kLineNumber, P::kLineNumber, -1, "LineNumber", "Line #", "Line Number", "chkLineNum", "chkLogLineNum", 12, 28,
     80, false, false},
    {C::kResultCode, P::kResultCode, -1, "ResultCode", "Result", "Result (hex)", "chkResult", "chkLogResult", 13, 29,
     80, true, false},
    {C::kParameterCount, P::kParameterCount, -1, "ParameterCount", "Parameter #", "Parameter Count", "chkParamCnt",
     "chkLogParamCnt", 16, 30, 80, false, false},
    {C::kParameter1, P::kParameterValue, 0, "Parameter1", "Parameter 1", "Parameter1", "chkParam1", "chkLogParam1", 17,
     31, 80, false, false},
    {C::kParameter2, P::kParameterValue, 1, "Parameter2", "Parameter 2", "Parameter 2", "chkParam2", "chkLogParam2", 18,
     32, 80, false, false},
    {C::kParameter3, P::kParameterValue, 2, "Parameter3", "Parameter 3", "Parameter 3", "chkParam3", "chkLogParam3", 19,
     33, 80, false, false},
    {C::kParameter4, P::kParameterValue, 3, "Parameter4", "Parameter 4", "Parameter 4", "chkParam4", "chkLogParam4", 20,
     34, 80, false, false},
    {C::kParameter5, P::kParameterValue, 4, "Parameter5", "Parameter 5", "Paramter 5", "chkParam5", "chkLogParam5", 21,
     35, 80, false, false},
}};

constexpr bool InFileOrder() {
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (static_cast<std::size_t>(kColumns[i].id) != i) return false;
  }
  return true;
}
static_assert(InFileOrder(), "the table's rows follow LogColumn");

}  // namespace

const std::array<LogColumnInfo, kLogColumnCount>& LogColumns() { return kColumns; }

const LogColumnInfo& InfoOf(LogColumn column) { return kColumns[static_cast<std::size_t>(column)]; }

LogColumnSet::LogColumnSet() {
  for (std::size_t i = 0; i < kFixedColumns; ++i) bits_.set(i);
}

LogColumnSet LogColumnSet::All() {
  LogColumnSet all;
  all.bits_.set();
  return all;
}

void LogColumnSet::Select(LogColumn column, bool selected) {
  auto i = static_cast<std::size_t>(column);
  if (i >= kFixedColumns) bits_.set(i, selected);
}

std::string_view LogColumnHeader(LogColumn column) { return InfoOf(column).header; }

void ForEachLogColumn(const LogColumnSet& columns, const std::function<void(LogColumn)>& visit) {
  for (const LogColumnInfo& info : kColumns) {
    if (columns.Has(info.id)) visit(info.id);
  }
}

std::string LogCsvHeader(const LogColumnSet& columns) {
  std::string line;
  ForEachLogColumn(columns, [&](LogColumn column) {
    if (!line.empty()) line += ',';
    line += LogColumnHeader(column);
  });
  return line;
}

std::string LogCsvLine(const LogColumnSet& columns, const std::function<std::string(LogColumn)>& value) {
  std::string line;
  bool first = true;
  ForEachLogColumn(columns, [&](LogColumn column) {
    if (!first) line += ',';
    first = false;
    bool quoted = InfoOf(column).quoted;
    if (quoted) line += '"';
    line += value(column);
    if (quoted) line += '"';
  });
  return line;
}

}  // namespace kel::loupe
