/*
 * Maps an item to a list of journal fields and writes such a list as one entry of the export
 * format. JournalFieldsOf settles the names and leaves out empty item texts; JournalExportEntry
 * takes the list as it is and chooses the text or binary form for each value. It does not check
 * names, so they must already be valid.
 */
#include "tools/loupe-tail/JournalOut.h"

#include "platform/win/Text.h"
#include "tools/cli/JournalPriority.h"
#include "tools/loupe-tail/ItemFormat.h"

namespace kel::tools {
namespace {

constexpr std::size_t kMaxFieldName = 64;  // the journal's limit

std::string Utf8(const std::optional<std::u16string>& text) { return text ? ToUtf8(*text) : std::string(); }

// "Free MB" becomes LOUPE_PARAM_FREE_MB. The prefix takes 12 of the 64 characters, so a name is
// cut after 52.
std::string ParameterFieldName(std::u16string_view name) {
  std::string out = "LOUPE_PARAM_";
  for (char16_t c : name) {
    if (out.size() >= kMaxFieldName) break;
    if (c >= u'a' && c <= u'z') {
      out.push_back(static_cast<char>(c - u'a' + 'A'));
    } else if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

// Text lines are NAME=value up to a line feed; anything else travels with its length.
bool NeedsBinaryForm(const std::string& value) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not count as below 0x20.
  for (unsigned char c : value) {
    if (c == '\n' || (c < 0x20 && c != '\t')) return true;
  }
  return false;
}

}  // namespace

std::vector<JournalField> JournalFieldsOf(const ItemFields& item) {
  std::vector<JournalField> fields;
  auto add = [&](std::string name, std::string value) {
    if (!value.empty()) fields.push_back({std::move(name), std::move(value)});
  };
  add("MESSAGE", Utf8(item.description));
  add("PRIORITY", std::to_string(cli::PriorityOfSeverity(item.severity)));
  add("SYSLOG_IDENTIFIER", Utf8(item.source));
  add("CODE_FILE", Utf8(item.fileName));
  // Zero stands for no line; add would keep it, since "0" is not empty.
  if (item.lineNumber) add("CODE_LINE", std::to_string(item.lineNumber));
  add("CODE_FUNC", Utf8(item.functionName));
  add("LOUPE_SERVER", Utf8(item.server));
  add("LOUPE_SOURCE", Utf8(item.source));
  add("LOUPE_SEVERITY", std::to_string(item.severity));
  add("LOUPE_CATEGORY", std::to_string(item.category));
  add("LOUPE_CODE", std::to_string(item.code));
  if (std::optional<std::uint64_t> skipped = SkippedCount(item)) add("LOUPE_SKIPPED", std::to_string(*skipped));
  for (const ParamField& p : item.parameters) {
    // A parameter holding nothing is still a parameter: the journal keeps an empty value.
    fields.push_back({ParameterFieldName(p.name), ParameterText(p.value)});
  }
  return fields;
}

std::string JournalExportEntry(const std::vector<JournalField>& fields, std::optional<std::uint64_t> realtimeUsec) {
  std::string out;
  if (realtimeUsec) out += "__REALTIME_TIMESTAMP=" + std::to_string(*realtimeUsec) + "\n";
  for (const JournalField& f : fields) {
    if (!NeedsBinaryForm(f.value)) {
      out += f.name + "=" + f.value + "\n";
      continue;
    }
    out += f.name + "\n";
    const std::uint64_t size = f.value.size();
    // The length goes out as 64 bits, lowest byte first, whatever the machine's own byte order: 5
    // is 05 and seven zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    out += f.value + "\n";
  }
  // The empty line ends the entry.
  return out + "\n";
}

}  // namespace kel::tools
