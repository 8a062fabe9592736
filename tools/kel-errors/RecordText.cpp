/*
 * Turns one JSON line of the error log into the lines a person reads: time and process, severity
 * with code and result, then the entries and the properties. Strings copied from the record pass
 * through TerminalSafe, so each stays on its line. Fields that are absent get a placeholder or are
 * left out, so an incomplete record still prints.
 */
#include "tools/kel-errors/RecordText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/com/HResult.h"
#include "tools/cli/TerminalText.h"

namespace kel::errorlog {

namespace {

// The severity is the top two bits of a 32-bit code: 0xC0047000 >> 30 is 3, an error.
const char* Severity(unsigned long code) {
  switch (code >> 30) {
    case 3: return "error";
    case 2: return "warning";
    case 1: return "message";
    default: return "success";
  }
}

using cli::TerminalSafe;

// A whole number as such; any other number (a fraction, or too large for 64 bits, from a log someone else
// wrote) as it reads, since converting it would be undefined.
std::string Integer(const JsonValue& v, std::string_view key) {
  const JsonValue* n = v.Find(key);
  if (!n || n->kind != JsonValue::Kind::Number) return "?";
  double x = n->number;
  // The upper bound is exclusive because 2^63 itself does not fit a long long, while -2^63 does.
  if (x >= -0x1p63 && x < 0x1p63 && x == std::trunc(x)) return std::to_string(static_cast<long long>(x));
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

}  // namespace

std::string RecordToText(const std::string& line) {
  auto record = ParseJson(line);
  // The excerpt is cut at 80 bytes before it is escaped, so a character split by the cut shows as
  // \xNN.
  if (!record || record->kind != JsonValue::Kind::Object)
    return "(not a record: " + TerminalSafe(line.substr(0, 80)) + (line.size() > 80 ? "...)\n" : ")\n");

  std::string out = TerminalSafe(record->TextOf("time", "(no time)"));
  out += "  " + TerminalSafe(record->TextOf("process", "?")) + "[" + Integer(*record, "pid") + "]";
  if (std::string service = record->TextOf("service"); !service.empty()) out += "  " + TerminalSafe(service);
  out += "\n";

  std::string code = record->TextOf("code", "0x00000000");
  std::string result = record->TextOf("result", "0x00000000");
  out += "  ";
  // Base 16 accepts the 0x prefix; text that is no number gives 0, which reads as "success".
  out += Severity(std::strtoul(code.c_str(), nullptr, 16));
  out += " " + TerminalSafe(code) + ", category " + Integer(*record, "category") + ": ";
  out += DescribeHResult(static_cast<HRESULT>(std::strtoul(result.c_str(), nullptr, 16))) + "\n";

  if (const JsonValue* entries = record->Find("entries")) {
    for (const JsonValue& e : entries->items) {
      out += "  at " + TerminalSafe(e.TextOf("function")) + " (" + TerminalSafe(e.TextOf("file")) + ":" +
             Integer(e, "line") + "): " + TerminalSafe(e.TextOf("description")) + "\n";
    }
  }
  if (const JsonValue* properties = record->Find("properties")) {
    for (const JsonValue& p : properties->items) {
      out += "  " + TerminalSafe(p.TextOf("name")) + " = " + TerminalSafe(p.TextOf("value")) + "\n";
    }
  }
  return out;
}

}  // namespace kel::errorlog
