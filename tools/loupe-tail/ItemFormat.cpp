/*
 * Turns an ItemFields into one line of text, JSON or CSV, with the time, type-name and
 * parameter-text helpers those forms share. FormatText and FormatJson first ask IsStatusItem,
 * because status items take another shape there, while FormatCsv gives LogCsvLine a callback that
 * supplies the plain text of one column at a time. Parameter values go through ParameterText in
 * text and CSV, but through AppendJsonValue in JSON, so that numbers and booleans keep their JSON
 * types. Nothing is kept between calls, though UtcOffset reads the process's time zone.
 */
#include "tools/loupe-tail/ItemFormat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/LogColumns.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/StatusItem.h"
#include "platform/com/Bstr.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "tools/cli/TerminalText.h"

namespace kel::tools {
namespace {

std::string Utf8(const std::optional<std::u16string>& text) { return text ? kel::ToUtf8(*text) : std::string(); }

void AppendJsonString(std::string* out, std::string_view text) {
  *out += '"';
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the u < 0x20 test
    // below. As unsigned, 0xC3 is 195 and is copied through.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\u%04x", u);
          *out += hex;
        } else {
          *out += c;  // UTF-8 from ToUtf8 is always valid
        }
    }
  }
  *out += '"';
}

void AppendJsonText(std::string* out, const std::optional<std::u16string>& text) {
  if (text) {
    AppendJsonString(out, kel::ToUtf8(*text));
  } else {
    *out += "null";
  }
}

// Shortest text that reads back as the same value; JSON has no infinities or NaN.
template <class Float>
void AppendJsonNumber(std::string* out, Float value) {
  // to_chars would write "inf" or "nan" here, which a JSON parser rejects.
  if (!std::isfinite(value)) {
    *out += "null";
    return;
  }
  // The longest shortest-form double, such as -2.2250738585072014e-308, has 24 characters. The
  // value keeps its own type, so a float 0.1 gives "0.1" and not the digits of its double.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, ec == std::errc() ? end : buffer);
}

// The whole string by its length: a parameter may hold zero characters.
std::string BstrText(BSTR text) { return kel::ToUtf8(kel::BstrView(text)); }

void AppendJsonValue(std::string* out, const VARIANT& value) {
  // Compares the whole vt, so a type with an array or by-reference flag matches no scalar case and
  // goes to the default.
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL: *out += "null"; break;
    case VT_I1: *out += std::to_string(static_cast<int>(value.cVal)); break;
    case VT_UI1: *out += std::to_string(static_cast<unsigned>(value.bVal)); break;
    case VT_I2: *out += std::to_string(value.iVal); break;
    case VT_UI2: *out += std::to_string(value.uiVal); break;
    case VT_I4: *out += std::to_string(value.lVal); break;
    case VT_UI4: *out += std::to_string(value.ulVal); break;
    case VT_INT: *out += std::to_string(value.intVal); break;
    case VT_UINT: *out += std::to_string(value.uintVal); break;
    case VT_I8: *out += std::to_string(value.llVal); break;
    case VT_UI8: *out += std::to_string(value.ullVal); break;
    case VT_R4: AppendJsonNumber(out, value.fltVal); break;
    case VT_R8: AppendJsonNumber(out, value.dblVal); break;
    // VARIANT_TRUE is -1, so the test is for nonzero, not for 1.
    case VT_BOOL: *out += value.boolVal ? "true" : "false"; break;
    // The code is written as a signed decimal: E_FAIL, 0x80004005, becomes -2147467259.
    case VT_ERROR: *out += std::to_string(value.scode); break;
    // A date out of range gives "" here, while the item's own time gives null.
    case VT_DATE: AppendJsonString(out, IsoTime(value.date)); break;
    // Strings come here too; a value that has no text form ends as "".
    default: AppendJsonString(out, ParameterText(value)); break;
  }
}

// The call returns a flag, not an HRESULT: zero means the date could not be converted.
bool ToSystemTime(DATE time, SYSTEMTIME* st) { return VariantTimeToSystemTime(time, st) != 0; }

}  // namespace

std::string ParameterText(const VARIANT& value) {
  // A string is taken as it stands, without a conversion.
  if (value.vt == VT_BSTR) return BstrText(value.bstrVal);
  kel::Variant text;
  // A failed conversion reads as empty, so the text form shows the name and a bare "=".
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return std::string();
  return BstrText(text.bstrVal);
}

std::string IsoTime(DATE time) {
  SYSTEMTIME st{};
  if (!ToSystemTime(time, &st)) return std::string();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return buffer;
}

std::string UtcOffset(DATE localTime) {
  SYSTEMTIME st{};
  if (!ToSystemTime(localTime, &st)) return std::string();
  std::tm local{};
  // tm counts years from 1900 and months from 0: July 2026 is stored as 126 and 6.
  local.tm_year = st.wYear - 1900;
  local.tm_mon = st.wMonth - 1;
  local.tm_mday = st.wDay;
  local.tm_hour = st.wHour;
  local.tm_min = st.wMinute;
  local.tm_sec = st.wSecond;
  local.tm_isdst = -1;  // the zone's rule for that day says
  // mktime takes the fields as local time and gives the instant; localtime_r then turns that
  // instant back and fills in tm_gmtoff, the offset in force at that moment.
  std::time_t t = std::mktime(&local);
  std::tm back{};
  if (t == static_cast<std::time_t>(-1) || !localtime_r(&t, &back)) return std::string();
  // The sign is kept in minutes and the digits come from the absolute value. For -03:30, -12600
  // seconds give -210 minutes, then hours 3 and rest 30 behind a '-'.
  long minutes = back.tm_gmtoff / 60;
  // A zone is less than a day from UTC: two digits each.
  const int hours = static_cast<int>(std::labs(minutes) / 60 % 24), rest = static_cast<int>(std::labs(minutes) % 60);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", minutes < 0 ? '-' : '+', hours, rest);
  return buffer;
}

// Milliseconds are left out, so items within the same second get equal text.
std::string ViewerTime(DATE time) {
  SYSTEMTIME st{};
  if (!ToSystemTime(time, &st)) return std::string();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04u %02u:%02u:%02u", st.wMonth, st.wDay, st.wYear, st.wHour,
                st.wMinute, st.wSecond);
  return buffer;
}

std::string VariantTypeName(VARTYPE vt) {
  static constexpr struct {
    VARTYPE vt;
    const char* name;
  } kNames[] = {{VT_EMPTY, "VT_EMPTY"}, {VT_NULL, "VT_NULL"},   {VT_I2, "VT_I2"},       {VT_I4, "VT_I4"},
                {VT_R4, "VT_R4"},       {VT_R8, "VT_R8"},       {VT_CY, "VT_CY"},       {VT_DATE, "VT_DATE"},
                {VT_BSTR, "VT_BSTR"},   {VT_DISPATCH, "VT_DISPATCH"}, {VT_ERROR, "VT_ERROR"}, {VT_BOOL, "VT_BOOL"},
                {VT_VARIANT, "VT_VARIANT"}, {VT_UNKNOWN, "VT_UNKNOWN"}, {VT_I1, "VT_I1"}, {VT_UI1, "VT_UI1"},
                {VT_UI2, "VT_UI2"},     {VT_UI4, "VT_UI4"},     {VT_I8, "VT_I8"},       {VT_UI8, "VT_UI8"},
                {VT_INT, "VT_INT"},     {VT_UINT, "VT_UINT"}};
  for (const auto& n : kNames) {
    if (n.vt == vt) return n.name;
  }
  // Types outside the table keep their number: an array of VT_I4 is 0x2000 + 3 and gives
  // "VT_8195".
  return "VT_" + std::to_string(vt);
}

// code32 alone decides; description, severity and parameters are not looked at.
bool IsStatusItem(const ItemFields& item) { return item.code32 == KEL_STATUS_ITEM_CODE32; }

std::optional<std::uint64_t> SkippedCount(const ItemFields& item) {
  if (!IsStatusItem(item)) return std::nullopt;
  for (const ParamField& p : item.parameters) {
    // A parameter with the right name but another type or a negative value does not end the
    // search; the first usable one wins.
    if (p.name != loupe::kSkippedParameter) continue;
    // The sign is checked before the cast, since -1 would turn into 18446744073709551615.
    if (p.value.vt == VT_I4 && p.value.lVal >= 0) return static_cast<std::uint64_t>(p.value.lVal);
    if (p.value.vt == VT_I8 && p.value.llVal >= 0) return static_cast<std::uint64_t>(p.value.llVal);
  }
  return std::nullopt;
}

std::optional<HRESULT> EndOfStreamResult(const ItemFields& item) {
  if (!IsStatusItem(item)) return std::nullopt;
  for (const ParamField& p : item.parameters) {
    // There is no sign check here as in SkippedCount, because failure HRESULTs are negative as a
    // LONG.
    if (p.name == loupe::kResultParameter && p.value.vt == VT_I4) return static_cast<HRESULT>(p.value.lVal);
  }
  return std::nullopt;
}

std::string FormatText(const ItemFields& item) {
  std::string time = IsoTime(item.time);
  // Index 10 is the 'T' after the ten characters of the date. The size test covers the empty
  // string of a date out of range.
  if (time.size() > 10) time[10] = ' ';
  std::string line = time.empty() ? std::string("(no time)") : time;
  // A status line ends here, without severity, codes or parameters.
  if (IsStatusItem(item)) return line + " status: " + cli::TerminalSafe(Utf8(item.description));
  line += " sev=" + std::to_string(item.severity) + " cat=" + std::to_string(item.category) +
          " code=" + std::to_string(item.code);
  // Each text of the item goes through TerminalSafe before it is joined to the line, so the
  // separators around it are this function's own.
  std::string function = cli::TerminalSafe(Utf8(item.functionName));
  line += ' ';
  if (!function.empty()) line += function + ": ";
  line += cli::TerminalSafe(Utf8(item.description));
  if (!item.parameters.empty()) {
    line += " {";
    for (std::size_t i = 0; i < item.parameters.size(); ++i) {
      if (i) line += ", ";
      line += cli::TerminalSafe(kel::ToUtf8(item.parameters[i].name)) + "=" + cli::TerminalSafe(ParameterText(item.parameters[i].value));
    }
    line += '}';
  }
  return line;
}

std::string FormatJson(const ItemFields& item, JsonTime timeForm) {
  std::string out = "{";
  if (IsStatusItem(item)) {
    // These members end with a comma, and each fixed member after "server" begins with one, so the
    // object is well formed whether or not they are present.
    out += "\"status\":true,";
    if (auto skipped = SkippedCount(item)) out += "\"skipped\":" + std::to_string(*skipped) + ",";
  }
  out += "\"server\":";
  AppendJsonText(&out, item.server);
  out += ",\"source\":";
  AppendJsonText(&out, item.source);
  out += ",\"category\":" + std::to_string(item.category);
  out += ",\"severity\":" + std::to_string(item.severity);
  out += ",\"code\":" + std::to_string(item.code);
  out += ",\"code32\":" + std::to_string(item.code32);
  out += ",\"resultCode\":" + std::to_string(item.resultCode);
  out += ",\"time\":";
  std::string time = IsoTime(item.time);
  // An empty time stays empty, so that it becomes null below and not a lone offset. If UtcOffset
  // has no answer, the time is written without one.
  if (!time.empty() && timeForm == JsonTime::WithLocalOffset) time += UtcOffset(item.time);
  if (time.empty()) {
    out += "null";
  } else {
    AppendJsonString(&out, time);
  }
  out += ",\"date\":";
  AppendJsonNumber(&out, item.time);
  out += ",\"fileName\":";
  AppendJsonText(&out, item.fileName);
  out += ",\"lineNumber\":" + std::to_string(item.lineNumber);
  out += ",\"functionName\":";
  AppendJsonText(&out, item.functionName);
  out += ",\"description\":";
  AppendJsonText(&out, item.description);
  out += ",\"iid\":";
  AppendJsonString(&out, kel::ToUtf8(item.iid));
  out += ",\"clsid\":";
  AppendJsonString(&out, kel::ToUtf8(item.clsid));
  out += ",\"parameters\":[";
  for (std::size_t i = 0; i < item.parameters.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    AppendJsonString(&out, kel::ToUtf8(item.parameters[i].name));
    out += ",\"value\":";
    AppendJsonValue(&out, item.parameters[i].value);
    out += ",\"type\":";
    // Tells apart values that look the same in JSON: VT_EMPTY and VT_NULL are both null, and a 5
    // may be VT_I2 or VT_I4.
    AppendJsonString(&out, VariantTypeName(item.parameters[i].value.vt));
    out += '}';
  }
  out += "]}";
  return out;
}

std::string CsvHeader() { return loupe::LogCsvHeader(loupe::LogColumnSet::All()); }

std::string FormatCsv(const ItemFields& item) {
  using P = loupe::ItemProperty;
  // Uses the same column set as CsvHeader; the two must change together or the fields no longer
  // stand under their names.
  return loupe::LogCsvLine(loupe::LogColumnSet::All(), [&](loupe::LogColumn column) -> std::string {
    const loupe::LogColumnInfo& info = loupe::InfoOf(column);
    switch (info.property) {
      case P::kServer: return Utf8(item.server);
      case P::kSource: return Utf8(item.source);
      case P::kTime: return ViewerTime(item.time);
      case P::kSeverity: return std::to_string(item.severity);
      case P::kCategory: return std::to_string(item.category);
      case P::kCode: return std::to_string(item.code);
      case P::kClsid: return kel::ToUtf8(item.clsid);
      case P::kCode32: return std::to_string(item.code32);
      case P::kDescription: return Utf8(item.description);
      case P::kFileName: return Utf8(item.fileName);
      case P::kFunctionName: return Utf8(item.functionName);
      case P::kIid: return kel::ToUtf8(item.iid);
      case P::kLineNumber: return std::to_string(item.lineNumber);
      case P::kResultCode: return std::to_string(item.resultCode);
      // The full number, which may be larger than the number of value columns.
      case P::kParameterCount: return std::to_string(item.parameters.size());
      case P::kParameterValue: {
        auto k = static_cast<std::size_t>(info.parameter);
        // An item with fewer parameters than columns gets empty fields, so the line keeps its
        // width.
        return k < item.parameters.size() ? ParameterText(item.parameters[k].value) : std::string();
      }
    }
    return {};
  });
}

}  // namespace kel::tools
