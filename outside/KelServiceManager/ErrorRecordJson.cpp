/*
 * Turns a stored error record into one line of JSON by appending to a single string. FormatRecord
 * reads the record's general values, version, entries and properties in that order, while small
 * helpers write the keys, texts and hexadecimal codes. Texts pass through AppendJsonString, whose
 * escaping keeps raw line breaks out, so a log can hold one record per line. Commas are placed by
 * hand, so a new member must bring its own.
 */
#include "outside/KelServiceManager/ErrorRecordJson.h"

#include <cstdio>
#include <ctime>

#include "outside/KelServiceManager/Json.h"
#include "platform/com/Bstr.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

namespace kel::errorlog {

namespace {

// Quoted because JSON has no hexadecimal numbers. The text takes 12 characters and a terminator,
// which fits the 16.
void Hex(std::string& out, std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "\"0x%08X\"", value);
  out += text;
}

void Key(std::string& out, const char* name) {
  AppendJsonString(out, name);
  out.push_back(':');
}

void Text(std::string& out, const char* name, std::u16string_view value) {
  Key(out, name);
  AppendJsonString(out, ToUtf8(value));
}

}  // namespace

std::string FormatTime(const FILETIME& time) {
  constexpr long long kTicksPerSecond = 10'000'000;
  constexpr long long kUnixEpochSeconds = 11'644'473'600;  // 1601-01-01 to 1970-01-01
  auto ticks = static_cast<long long>(win::ToTicks(time));
  // The epoch is subtracted after the division and the fraction comes from the unshifted ticks, so
  // it stays non-negative before 1970: 0 ticks give second -11644473600 and fraction 0, which is
  // 1601-01-01.
  std::time_t seconds = static_cast<std::time_t>(ticks / kTicksPerSecond - kUnixEpochSeconds);
  long fraction = static_cast<long>(ticks % kTicksPerSecond);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return text;
}

std::string FormatRecord(IKelErrorRecord* record, const RecordOrigin& origin) {
  FILETIME time{};
  LONG category = 0;
  DWORD code = 0;
  HRESULT result = 0;
  record->GetInfo(&time, &category, &code, &result);

  std::string out = "{";
  Key(out, "time");
  AppendJsonString(out, FormatTime(time));
  out += ",";
  Key(out, "pid");
  out += std::to_string(origin.pid);
  out += ",";
  Key(out, "process");
  AppendJsonString(out, origin.process);
  // The optional member writes its comma first, so leaving it out leaves no stray one.
  if (!origin.service.empty()) {
    out += ",";
    Text(out, "service", origin.service);
  }
  out += ",";
  Key(out, "result");
  Hex(out, static_cast<std::uint32_t>(result));
  out += ",";
  Key(out, "category");
  out += std::to_string(category);
  out += ",";
  Key(out, "code");
  Hex(out, code);
  WORD v[4] = {};
  if (SUCCEEDED(record->GetFileVersion(&v[0], &v[1], &v[2], &v[3]))) {
    out += ",";
    Key(out, "version");
    AppendJsonString(out, std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                              std::to_string(v[3]));
  }

  out += ",";
  Key(out, "entries");
  out += "[";
  // Any result but S_OK ends the list, a failure as much as the end of the entries, and the
  // brackets are still closed afterwards.
  for (LONG i = 0;; ++i) {
    GUID classId{}, interfaceId{};
    Bstr function, file, description;
    LONG line = 0;
    if (record->GetEntry(i, &classId, &interfaceId, function.Put(), file.Put(), &line, description.Put()) != S_OK)
      break;
    if (i > 0) out += ",";
    out += "{";
    Text(out, "clsid", GuidToString(classId));
    out += ",";
    Text(out, "iid", GuidToString(interfaceId));
    out += ",";
    Text(out, "function", function.View());
    out += ",";
    Text(out, "file", file.View());
    out += ",";
    Key(out, "line");
    out += std::to_string(line);
    out += ",";
    Text(out, "description", description.View());
    out += "}";
  }
  out += "],";

  Key(out, "properties");
  out += "[";
  for (LONG i = 0;; ++i) {
    Bstr name, value;
    if (record->GetProperty(i, name.Put(), value.Put()) != S_OK) break;
    if (i > 0) out += ",";
    out += "{";
    Text(out, "name", name.View());
    out += ",";
    Text(out, "value", value.View());
    out += "}";
  }
  out += "]}";
  return out;
}

}  // namespace kel::errorlog
