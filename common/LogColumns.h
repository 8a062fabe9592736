#pragma once
// The columns of the viewer's disk log, which loupe-tail's CSV output copies so that it reads like the viewer's
// logs. The six leading columns are always written; the optional ones only when selected, always in this order.
// A CSV line is the values joined by commas, Description and FileName wrapped in double quotes and nothing
// escaped, so a value that holds a comma or a quote splits: the viewer's logs have always been written so.
// Plain standard C++ with UTF-8 text, so the viewer's Qt code may use it beside its platform bridge.
#include <bitset>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kel::loupe {

enum class LogColumn {
  kServer,
  kSource,
  kTime,  // "07/03/2026 09:05:07"
  kSeverity,
  kCategory,
  kCode,
  kClsid,
  kCode32,
  kDescription,
  kFileName,
  kFunctionName,
  kIid,
  kLineNumber,
  kResultCode,
  kParameterCount,
  kParameter1,
  kParameter2,
  kParameter3,
  kParameter4,
  kParameter5,
};

inline constexpr std::size_t kLogColumnCount = 20;
inline constexpr std::size_t kParameterColumns = 5;

// Which columns a log writes, by LogColumn; the leading six are set by every constructor of it.
class LogColumnSet {
 public:
  LogColumnSet();  // the leading six only
  static LogColumnSet All();
  void Select(LogColumn column, bool selected = true);
  bool Has(LogColumn column) const { return bits_.test(static_cast<std::size_t>(column)); }

 private:
  std::bitset<kLogColumnCount> bits_;
};

// "Server", "CLSID", "Parameter3"...
std::string_view LogColumnHeader(LogColumn column);
LogColumn ParameterColumn(std::size_t k);  // k from 0

// Calls visit(column) for every selected column, in file order.
void ForEachLogColumn(const LogColumnSet& columns, const std::function<void(LogColumn)>& visit);

std::string LogCsvHeader(const LogColumnSet& columns);
// value(column) is asked only for the selected columns, in file order.
std::string LogCsvLine(const LogColumnSet& columns, const std::function<std::string(LogColumn)>& value);

// Both writers end each line so.
inline constexpr char kLogLineEnd[] = "\r\n";

}  // namespace kel::loupe
