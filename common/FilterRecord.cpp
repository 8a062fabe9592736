/*
 * Turns filter text into three value lists by walking the clauses from left to right.
 * ParseFilterText splits off each clause and picks its list, AppendValues splits the values at
 * commas, and ReadValue converts one item.
 */
#include "common/FilterRecord.h"

#include <climits>
#include <string>

#include "platform/win/Text.h"

namespace kel::loupe {
namespace {

// wcstol of the original platform, whose long is 32 bits: out-of-range values saturate there.
SHORT ReadValue(std::u16string_view item) {
  // wcstol needs a terminator, which a view into the middle of the text does not have.
  std::u16string text(item);
  long v = wcstol(text.c_str(), nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  // 65537 is 0x10001 and gives 1; 99999999999 saturates to 0x7FFFFFFF, whose low half 0xFFFF gives
  // -1.
  return static_cast<SHORT>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFFu));
}

void AppendValues(std::u16string_view values, std::vector<SHORT>& list) {
  while (!values.empty()) {
    std::size_t comma = values.find(u',');
    std::u16string_view item = values.substr(0, comma);
    if (!item.empty()) list.push_back(ReadValue(item));
    if (comma == std::u16string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
}

}  // namespace

FilterRecord ParseFilterText(std::u16string_view text) {
  FilterRecord record;
  text = text.substr(0, std::min(text.size(), kFilterTextLimit));
  while (true) {
    std::size_t semi = text.find(u';');
    std::u16string_view clause = text.substr(0, semi);
    std::size_t eq = clause.find(u'=');
    // This also ends the loop on empty text.
    if (eq == std::u16string_view::npos) break;
    std::u16string_view key = clause.substr(0, eq);
    std::u16string_view values = clause.substr(eq + 1);
    if (kel::EqualsNoCase(key, u"Sev"))
      AppendValues(values, record.sev);
    else if (kel::EqualsNoCase(key, u"Cat"))
      AppendValues(values, record.cat);
    else if (kel::EqualsNoCase(key, u"Code"))
      AppendValues(values, record.code);
    if (semi == std::u16string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return record;
}

}  // namespace kel::loupe
