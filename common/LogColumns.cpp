#include "common/LogColumns.h"

namespace kel::loupe {
namespace {

constexpr std::size_t kFixedColumns = 6;

constexpr std::string_view kHeaders[kLogColumnCount] = {
    "Server", "Source", "Time", "Severity", "Category",
    "Code", "CLSID", "Code32", "Description", "FileName",
    "FunctionName", "IID", "LineNumber", "ResultCode", "ParameterCount",
    "Parameter1", "Parameter2", "Parameter3", "Parameter4", "Parameter5"};

}  // namespace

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

std::string_view LogColumnHeader(LogColumn column) { return kHeaders[static_cast<std::size_t>(column)]; }

LogColumn ParameterColumn(std::size_t k) {
  return static_cast<LogColumn>(static_cast<std::size_t>(LogColumn::kParameter1) + k);
}

void ForEachLogColumn(const LogColumnSet& columns, const std::function<void(LogColumn)>& visit) {
  for (std::size_t i = 0; i < kLogColumnCount; ++i) {
    auto column = static_cast<LogColumn>(i);
    if (columns.Has(column)) visit(column);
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
    bool quoted = column == LogColumn::kDescription || column == LogColumn::kFileName;
    if (quoted) line += '"';
    line += value(column);
    if (quoted) line += '"';
  });
  return line;
}

}  // namespace kel::loupe
