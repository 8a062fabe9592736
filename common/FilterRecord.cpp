/*
 * Turns filter text into lists of accepted and excluded 16-bit values and tests a value against
 * them. The text is cut at its limit, split at semicolons into clauses, and each clause at its
 * first '=' into key and value list; a table leads from the key to the lists to fill. Odd text is
 * not an error: it still yields a record. The same pass words the warnings, so what a tool reports
 * and what the filter does come from one reading.
 */
#include "common/FilterRecord.h"

#include <algorithm>
#include <climits>
#include <cwctype>

#include "platform/win/Text.h"

namespace kel::loupe {
namespace {

// A number read the way the original platform's wcstol reads it (its long is 32 bits, so out-of-range values
// saturate there).
struct Read {
  long value = 0;
  std::size_t used = 0;  // characters read, leading blanks included; 0 when there were no digits
};

// The copy supplies the terminating zero that wcstol needs, since a view may end in the middle of
// the text. Without digits wcstol puts the end back at the start, so used is 0 even after leading
// blanks.
Read ReadNumber(std::u16string_view text) {
  std::u16string copy(text);
  char16_t* end = nullptr;
  long v = wcstol(copy.c_str(), &end, 10);
  return {v, static_cast<std::size_t>(end - copy.c_str())};
}

// The cut goes through unsigned types to keep the bit pattern: 65537 becomes 1 and 40000 becomes
// -25536.
SHORT Low16(long v) { return static_cast<SHORT>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFFu)); }

bool Fits16(long v) { return v >= SHRT_MIN && v <= USHRT_MAX; }  // 40000 is the unsigned form of its 16 bits

bool IsBlanks(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; });
}

class Parser {
 public:
  explicit Parser(std::vector<std::string>* warnings) : warnings_(warnings) {}

  void Warn(std::u16string_view clause, const std::string& what) {
    if (!warnings_) return;
    warnings_->push_back((clause.empty() ? "an empty clause" : "'" + ToUtf8(clause) + "'") + ": " + what);
  }

  // One item of a value list: a number, or a range "A-B".
  void AppendItem(std::u16string_view clause, std::u16string_view item, FilterValues& to, bool exclude) {
    Read a = ReadNumber(item);
    std::u16string_view rest = item.substr(a.used);
    // The sign of a number is already consumed by ReadNumber, so the '-' here is the separator:
    // "-3--1" splits into -3 and -1. At least one character must follow it, which leaves "2-" to
    // be read as a plain 2.
    if (a.used && rest.size() > 1 && rest[0] == u'-') {
      Read b = ReadNumber(rest.substr(1));
      // Junk after the second number makes the item no range: "2-5x" falls through and reads as 2,
      // with a warning.
      if (b.used && IsBlanks(rest.substr(1 + b.used))) {
        CheckFits(clause, a.value);
        CheckFits(clause, b.value);
        FilterRange range{Low16(a.value), Low16(b.value)};
        // The ends are compared after the cut, so 1-40000 runs from 1 to -25536 and holds nothing.
        // Such a range is stored all the same: an accepting list that is not empty rejects what it
        // does not hold, while an empty one would let everything through.
        if (range.high < range.low) Warn(clause, "the range " + ToUtf8(item) + " holds no value");
        (exclude ? to.excluded : to.ranges).push_back(range);
        return;
      }
    }
    if (!a.used) {
      Warn(clause, "'" + ToUtf8(item) + "' is not a number and reads as 0");
    } else if (!IsBlanks(rest)) {
      Warn(clause, "'" + ToUtf8(item) + "' reads as " + std::to_string(a.value) +
                       " (a range is written A-B, for instance Sev=2-5)");
    }
    CheckFits(clause, a.value);
    SHORT v = Low16(a.value);
    if (exclude) {
      // A single excluded value becomes a range of one, so Accepts has one exclusion list to
      // search.
      to.excluded.push_back({v, v});
    } else {
      to.values.push_back(v);
    }
  }

  void AppendValues(std::u16string_view clause, std::u16string_view values, FilterValues& to, bool exclude) {
    while (!values.empty()) {
      std::size_t comma = values.find(u',');
      std::u16string_view item = values.substr(0, comma);
      if (!item.empty()) AppendItem(clause, item, to, exclude);
      // This must come before the removal: npos + 1 wraps to 0, nothing would be removed and the
      // loop would not end.
      if (comma == std::u16string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
  }

 private:
  void CheckFits(std::u16string_view clause, long v) {
    if (!Fits16(v)) Warn(clause, std::to_string(v) + " does not fit 16 bits and reads as " + std::to_string(Low16(v)));
  }

  std::vector<std::string>* warnings_;
};

}  // namespace

bool FilterValues::Accepts(SHORT v) const {
  auto holds = [v](const FilterRange& r) { return r.Holds(v); };
  // Exclusions win over the accepting lists: "Sev=1-5;Sev!=3" accepts 1, 2, 4 and 5.
  if (std::any_of(excluded.begin(), excluded.end(), holds)) return false;
  if (values.empty() && ranges.empty()) return true;
  return std::find(values.begin(), values.end(), v) != values.end() || std::any_of(ranges.begin(), ranges.end(), holds);
}

FilterRecord ParseFilterText(std::u16string_view text, std::vector<std::string>* warnings) {
  FilterRecord record;
  Parser parser(warnings);
  if (text.size() > kFilterTextLimit) {
    parser.Warn(text.substr(kFilterTextLimit), "the filter is longer than " + std::to_string(kFilterTextLimit) +
                                                   " characters: this end of it is ignored");
    text = text.substr(0, kFilterTextLimit);
  }
  struct Key {
    std::u16string_view name;
    FilterValues FilterRecord::*values;
    bool exclude;
  };
  // The '!' is part of the key because the clause is split at '=': "Code!=100" gives the key
  // "Code!" and the value 100.
  static constexpr Key kKeys[] = {{u"Sev", &FilterRecord::sev, false},   {u"Cat", &FilterRecord::cat, false},
                                  {u"Code", &FilterRecord::code, false}, {u"Sev!", &FilterRecord::sev, true},
                                  {u"Cat!", &FilterRecord::cat, true},   {u"Code!", &FilterRecord::code, true}};
  while (true) {
    std::size_t semi = text.find(u';');
    std::u16string_view clause = text.substr(0, semi);
    std::size_t eq = clause.find(u'=');
    if (eq == std::u16string_view::npos) {
      // After a trailing ";" the remaining text is empty, which counts as last and so ends the
      // loop without a warning.
      bool last = semi == std::u16string_view::npos || semi + 1 == text.size();
      if (!clause.empty() || !last) {
        parser.Warn(clause, last ? "a clause without '=' is ignored"
                                 : "a clause without '=' ends the filter: '" + ToUtf8(text.substr(semi + 1)) +
                                       "' after it is ignored");
      }
      break;
    }
    std::u16string_view key = clause.substr(0, eq);
    auto known = std::find_if(std::begin(kKeys), std::end(kKeys),
                              [&](const Key& k) { return kel::EqualsNoCase(key, k.name); });
    if (known == std::end(kKeys)) {
      parser.Warn(clause, "unknown key '" + ToUtf8(key) +
                              "' (Sev, Cat or Code, with '=' or '!=' and no blanks): the clause is ignored");
    } else {
      parser.AppendValues(clause, clause.substr(eq + 1), record.*(known->values), known->exclude);
    }
    if (semi == std::u16string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return record;
}

std::vector<std::string> FilterTextWarnings(std::u16string_view text) {
  std::vector<std::string> warnings;
  ParseFilterText(text, &warnings);
  return warnings;
}

}  // namespace kel::loupe
