#pragma once
// A sink's filter: what it answered to OnGetFilter, read into the accepted values of Code, Sev and Cat.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/WinTypes.h"

namespace kel::loupe {

struct FilterRange {
  SHORT low;
  SHORT high;  // included; a range whose high is below its low holds nothing

  bool Holds(SHORT v) const { return low <= v && v <= high; }
  bool operator==(const FilterRange&) const = default;
};

// What one key accepts. With values and ranges both empty every value passes that no exclusion names.
struct FilterValues {
  std::vector<SHORT> values;          // the grammar's list: one of them
  std::vector<FilterRange> ranges;    // "Sev=2-5": or within one of these
  std::vector<FilterRange> excluded;  // "Code!=100", "Cat!=1-3": and within none of these

  bool Empty() const { return values.empty() && ranges.empty() && excluded.empty(); }
  bool Accepts(SHORT v) const;
};

struct FilterRecord {
  FilterValues code;
  FilterValues sev;
  FilterValues cat;

  bool Empty() const { return code.Empty() && sev.Empty() && cat.Empty(); }
};

// The filter text grammar: "key=v1,v2;key=v3", keys Sev/Cat/Code without regard to case and without trimming,
// values read like wcstol and cut to their low 16 bits. A clause without "=" ends the parsing; unknown keys
// are ignored. Only the first 127 characters are read, as the working buffer holds no more.
// Two additions change the meaning of no text the grammar reads whole: a value "A-B" is the range from A to B
// (the grammar read its A alone), and a key "Sev!", "Cat!" or "Code!" (written "Sev!=...", a key the grammar
// ignored) excludes its values and ranges.
// warnings, when given, gets one line for each clause that does not read as it looks (see FilterTextWarnings).
FilterRecord ParseFilterText(std::u16string_view text, std::vector<std::string>* warnings = nullptr);

// What a tool tells the user of a filter text before it is used, one line for each clause read otherwise than
// it looks, naming the clause: a clause without "=" that ends the filter, an unknown key, a value that is not
// wholly a number or a range, a value cut to 16 bits, text past 127 characters. Empty when the text reads as
// it looks. The lines are UTF-8 and hold the user's text as it is: escape them for a terminal.
std::vector<std::string> FilterTextWarnings(std::u16string_view text);

inline constexpr std::size_t kFilterTextLimit = 127;

// Reads one 16-bit property of the item being filtered; nullopt when the read failed.
template <class ReadCategory, class ReadSeverity, class ReadCode>
bool FilterAccepts(const FilterRecord& f, ReadCategory&& category, ReadSeverity&& severity, ReadCode&& code) {
  // Properties are read only as far as a test needs, in the order Cat, Sev, Code. A failed read skips the
  // sink: serving it would rest on a value the item never gave.
  auto passes = [](const FilterValues& accepted, auto&& read) {
    if (accepted.Empty()) return true;
    std::optional<SHORT> v = read();
    return v && accepted.Accepts(*v);
  };
  return passes(f.cat, category) && passes(f.sev, severity) && passes(f.code, code);
}

}  // namespace kel::loupe
