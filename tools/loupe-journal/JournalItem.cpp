#include "tools/loupe-journal/JournalItem.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "tools/cli/JournalPriority.h"
#include "tools/cli/TerminalText.h"

namespace kel::tools {
namespace {

constexpr char16_t kCutMark = u'\u2026';
// A value cut shorter than this says too little to be worth its room: it is left out instead.
constexpr std::size_t kShortestCut = 16;
constexpr ULONGLONG kUnixEpochTicks = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601

// Fields the item carries in its own properties, and the journal's addresses of an entry (not its data).
bool IsMapped(std::string_view name, bool commIsFunction) {
  static constexpr std::array<std::string_view, 7> kMapped = {"MESSAGE",   "PRIORITY",  "SYSLOG_FACILITY", "SYSLOG_IDENTIFIER",
                                                              "CODE_FILE", "CODE_LINE", "CODE_FUNC"};
  if (std::find(kMapped.begin(), kMapped.end(), name) != kMapped.end()) return true;
  if (commIsFunction && name == "_COMM") return true;
  return name.starts_with("__");
}

// The order of the parameters: the program's own fields as the entry has them, then the trusted fields people
// look for, then the other trusted ones.
int Rank(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kFirstTrusted = {"_PID", "_UID", "_HOSTNAME", "_SYSTEMD_UNIT",
                                                                    "_SYSTEMD_USER_UNIT", "_COMM", "_EXE", "_TRANSPORT"};
  if (!name.starts_with("_")) return 0;
  auto it = std::find(kFirstTrusted.begin(), kFirstTrusted.end(), name);
  return it != kFirstTrusted.end() ? 1 + static_cast<int>(it - kFirstTrusted.begin()) : 100;
}

bool IsPlainText(std::string_view bytes) {
  for (unsigned char c : bytes) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
  }
  return ToUtf8(ToUtf16(bytes)) == bytes;  // a sequence that is not UTF-8 would come back as U+FFFD
}

std::size_t SizeOf(logitem::CoKelLoupeLogItem* item) {
  ULARGE_INTEGER size{};
  item->GetSizeMax(&size);
  return static_cast<std::size_t>(size.QuadPart);
}

// The first `chars` code units and the mark, never splitting a surrogate pair.
std::u16string CutTo(std::u16string_view text, std::size_t chars) {
  if (chars < text.size() && chars > 0 && text[chars - 1] >= 0xD800 && text[chars - 1] <= 0xDBFF) --chars;
  std::u16string out(text.substr(0, chars));
  out.push_back(kCutMark);
  return out;
}

// What the "Omitted" parameter takes, kept free while the others are placed.
std::size_t OmittedRoom() {
  static const std::size_t room = [] {
    ComPtr<logitem::CoKelLoupeLogItem> probe;
    if (FAILED(com::MakeObject(&probe))) return std::size_t{64};
    std::size_t before = SizeOf(probe.get());
    probe->Params().Add(Bstr(u"Omitted").get(), Variant::I4(0));
    return SizeOf(probe.get()) - before;
  }();
  return room;
}

using TextSetter = HRESULT (logitem::CoKelLoupeLogItem::*)(BSTR);

}  // namespace

std::u16string JournalValueText(std::string_view bytes) {
  return ToUtf16(IsPlainText(bytes) ? std::string(bytes) : cli::TerminalSafe(bytes));
}

JournalItemFit FillJournalItem(logitem::CoKelLoupeLogItem* item, const JournalEntry& entry, std::u16string_view source) {
  JournalItemFit fit;
  auto text = [&](std::string_view name) -> std::u16string {
    const std::string* v = entry.Find(name);
    return v ? JournalValueText(*v) : std::u16string();
  };
  auto number = [&](std::string_view name, int fallback) {
    const std::string* v = entry.Find(name);
    int n = fallback;
    if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc() ) return fallback;
    return n;
  };

  item->put_Server(nullptr);
  item->put_Source(Bstr(source).get());
  item->put_Time(win::LocalDate(win::FromTicks(entry.realtimeUsec * 10 + kUnixEpochTicks)));
  const std::string* priority = entry.Find("PRIORITY");
  item->put_Severity(cli::SeverityOfPriority(priority ? *priority : std::string_view()));
  item->put_Category(static_cast<SHORT>(std::clamp(number("SYSLOG_FACILITY", 0), 0, 0x7FFF)));
  item->put_Code(0);
  item->put_Code32(0);
  item->put_ResultCode(S_OK);
  item->put_LineNumber(number("CODE_LINE", 0));
  std::u16string identifier = text("SYSLOG_IDENTIFIER");
  const bool commIsFunction = identifier.empty() && entry.Find("_COMM");
  if (commIsFunction) identifier = text("_COMM");
  std::u16string function = text("CODE_FUNC");
  if (!identifier.empty() && !function.empty()) function = identifier + u"::" + function;
  if (function.empty()) function = identifier;
  item->Params().Clear();

  const std::size_t limit = loupe::kMaxItemDataBytes - OmittedRoom();
  // The texts, longest first, cut as far as they must be for the item to fit.
  std::pair<std::u16string, TextSetter> texts[] = {{text("MESSAGE"), &logitem::CoKelLoupeLogItem::put_Description},
                                                   {function, &logitem::CoKelLoupeLogItem::put_FunctionName},
                                                   {text("CODE_FILE"), &logitem::CoKelLoupeLogItem::put_FileName}};
  for (auto& [value, set] : texts) (item->*set)(Bstr(value).get());
  for (auto& [value, set] : texts) {
    std::size_t size = SizeOf(item);
    if (size <= limit) break;
    std::size_t excess = (size - limit + 1) / 2 + 1;  // in code units, the mark included
    (item->*set)(Bstr(CutTo(value, value.size() > excess ? value.size() - excess : 0)).get());
    ++fit.cut;
  }

  std::vector<const std::pair<std::string, std::string>*> rest;
  for (const auto& field : entry.fields) {
    if (!IsMapped(field.first, commIsFunction)) rest.push_back(&field);
  }
  std::stable_sort(rest.begin(), rest.end(), [](auto* a, auto* b) { return Rank(a->first) < Rank(b->first); });
  // Whole values first, so that one large value does not crowd out the small ones after it; then what is
  // left of the room goes to cut values, in the same order.
  auto& params = item->Params();
  std::vector<std::pair<std::u16string, std::u16string>> tooLarge;
  for (const auto* field : rest) {
    std::u16string name = ToUtf16(field->first);
    std::u16string value = JournalValueText(field->second);
    auto kept = params.Items();
    params.Add(Bstr(name).get(), Variant::Str(value));
    if (SizeOf(item) <= limit) continue;
    params.Replace(kept);
    tooLarge.emplace_back(std::move(name), std::move(value));
  }
  for (const auto& [name, value] : tooLarge) {
    auto kept = params.Items();
    params.Add(Bstr(name).get(), Variant::Str(std::u16string_view()));
    const std::size_t empty = SizeOf(item);
    params.Replace(kept);
    const std::size_t room = empty < limit ? (limit - empty) / 2 : 0;  // code units, the mark's included
    if (room >= kShortestCut + 1) {
      params.Add(Bstr(name).get(), Variant::Str(CutTo(value, room - 1)));
      if (SizeOf(item) <= limit) {
        ++fit.cut;
        continue;
      }
      params.Replace(kept);
    }
    ++fit.omitted;
  }
  if (fit.omitted) params.Add(Bstr(u"Omitted").get(), Variant::I4(fit.omitted));
  return fit;
}

}  // namespace kel::tools
