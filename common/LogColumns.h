#pragma once
// The one table of a log item's columns, which every view of items reads: the viewer's list, Copy and Print,
// its Properties dialog and its configuration files' flags, its disk log, and loupe-tail's CSV output (which
// copies the viewer's logs). A column's row says what each of them needs: its headers, its caption and check
// boxes in Properties, the configuration-file fields of its flags, its width in the list, how its value is
// shown, and which property of the item it holds.
//
// The disk log writes the six leading columns always and the optional ones only when selected, always in this
// order. A CSV line is the values joined by commas, the quoted columns wrapped in double quotes and nothing
// escaped, so a value that holds a comma or a quote splits: the viewer's logs have always been written so.
// Plain standard C++ with UTF-8 text, so the viewer's Qt code may use it beside its platform bridge.
#include <array>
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

// The property of the item a column holds (the getter each reader of items implements once).
enum class ItemProperty {
  kServer, kSource, kTime, kSeverity, kCategory, kCode, kClsid, kCode32, kDescription, kFileName, kFunctionName,
  kIid, kLineNumber, kResultCode, kParameterCount,
  kParameterValue,  // of the parameter at LogColumnInfo::parameter
};

struct LogColumnInfo {
  LogColumn id;
  ItemProperty property;
  int parameter;             // the parameter's index for kParameterValue, else -1
  std::string_view header;   // in the disk log and loupe-tail's CSV: "LineNumber"
  std::string_view listHeader;  // in the viewer's list, Copy and Print: "Line #"; empty: not a list column
  std::string_view caption;  // of its check boxes in Properties: "Line Number"
  std::string_view displayBox, logBox;  // the check boxes' names: "chkLineNum", "chkLogLineNum"; empty: none
  // The 1-based configuration-file fields of its display flag and its log flag; 0: the column has none.
  int displayField, logField;
  int width;    // in the list, pixels
  bool hex;     // the list shows it in hexadecimal (the disk log in signed decimal)
  bool quoted;  // the CSV wraps it in double quotes
};

// Every column, in file order (LogColumn's).
const std::array<LogColumnInfo, kLogColumnCount>& LogColumns();
const LogColumnInfo& InfoOf(LogColumn column);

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

// Calls visit(column) for every selected column, in file order.
void ForEachLogColumn(const LogColumnSet& columns, const std::function<void(LogColumn)>& visit);

std::string LogCsvHeader(const LogColumnSet& columns);
// value(column) is asked only for the selected columns, in file order.
std::string LogCsvLine(const LogColumnSet& columns, const std::function<std::string(LogColumn)>& value);

// Both writers end each line so.
inline constexpr char kLogLineEnd[] = "\r\n";

}  // namespace kel::loupe
