#pragma once
// A sink's filter: the Code, Sev and Cat lists it answered to OnGetFilter. An empty list accepts every value.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/win/WinTypes.h"

namespace kel::loupe {

struct FilterRecord {
  std::vector<SHORT> code;
  std::vector<SHORT> sev;
  std::vector<SHORT> cat;

  bool Empty() const { return code.empty() && sev.empty() && cat.empty(); }
};

// The filter text grammar: "key=v1,v2;key=v3", keys Sev/Cat/Code without regard to case and without trimming,
// values read like wcstol and cut to their low 16 bits. A clause without "=" ends the parsing; unknown keys
// are ignored. Only the first 127 characters are read, as the working buffer holds no more.
FilterRecord ParseFilterText(std::u16string_view text);

inline constexpr std::size_t kFilterTextLimit = 127;

// Reads one 16-bit property of the item being filtered; nullopt when the read failed.
template <class ReadCategory, class ReadSeverity, class ReadCode>
bool FilterAccepts(const FilterRecord& f, ReadCategory&& category, ReadSeverity&& severity, ReadCode&& code) {
  // Properties are read only as far as a test needs, in the order Cat, Sev, Code. A failed read skips the
  // sink: serving it would rest on a value the item never gave.
  auto passes = [](const std::vector<SHORT>& list, auto&& read) {
    if (list.empty()) return true;
    std::optional<SHORT> v = read();
    if (!v) return false;
    for (SHORT x : list)
      if (x == *v) return true;
    return false;
  };
  return passes(f.cat, category) && passes(f.sev, severity) && passes(f.code, code);
}

}  // namespace kel::loupe
