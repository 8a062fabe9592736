// Simple Unicode case folding: the one case-insensitive comparison of the kit.
#include "platform/win/Text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kel {
namespace {

// Simple case folding, as ranges of code units. kAll: every unit of [first, last] maps to unit + delta.
// kPairs: units of the same parity as first map to unit + 1 (upper/lower pairs side by side).
enum class Fold : std::uint8_t { kAll, kPairs };
// One entry of the folding table below. Both ends are inclusive, so a single unit has first equal
// to last.
struct FoldRange {
  char16_t first, last;
  // Signed, because some units fold downwards: U+0178 goes to U+00FF, a delta of -121.
  std::int32_t delta;
  Fold kind;
};

// Must stay sorted by first and free of overlaps, since FoldCase searches it by bisection. A unit
// in a gap folds to itself. A kPairs range has to start on a unit that changes, as parity is
// counted from first: U+0139 is odd, so it opens a new range instead of extending the one that
// began at U+0132. No range covers surrogates, so they pass through unchanged.
constexpr FoldRange kFolds[] = {
    {0x0041, 0x005A, 32, Fold::kAll},
    {0x00B5, 0x00B5, 0x03BC - 0x00B5, Fold::kAll},
    {0x00C0, 0x00D6, 32, Fold::kAll},
    {0x00D8, 0x00DE, 32, Fold::kAll},
    {0x0100, 0x012F, 1, Fold::kPairs},
    // U+0130 (capital I with dot) has no simple folding.
    {0x0132, 0x0137, 1, Fold::kPairs},
    {0x0139, 0x0148, 1, Fold::kPairs},
    {0x014A, 0x0177, 1, Fold::kPairs},
    {0x0178, 0x0178, 0x00FF - 0x0178, Fold::kAll},
    {0x0179, 0x017E, 1, Fold::kPairs},
    {0x017F, 0x017F, 0x0073 - 0x017F, Fold::kAll},
    {0x01CD, 0x01DC, 1, Fold::kPairs},
    {0x01DE, 0x01EF, 1, Fold::kPairs},
    {0x01F8, 0x021F, 1, Fold::kPairs},
    {0x0222, 0x0233, 1, Fold::kPairs},
    {0x0246, 0x024F, 1, Fold::kPairs},
    {0x0345, 0x0345, 0x03B9 - 0x0345, Fold::kAll},
    {0x0370, 0x0373, 1, Fold::kPairs},
    {0x0376, 0x0376, 1, Fold::kAll},
    {0x037F, 0x037F, 0x03F3 - 0x037F, Fold::kAll},
    {0x0386, 0x0386, 0x03AC - 0x0386, Fold::kAll},
    {0x0388, 0x038A, 0x03AD - 0x0388, Fold::kAll},
    {0x038C, 0x038C, 0x03CC - 0x038C, Fold::kAll},
    {0x038E, 0x038F, 0x03CD - 0x038E, Fold::kAll},
    {0x0391, 0x03A1, 32, Fold::kAll},
    {0x03A3, 0x03AB, 32, Fold::kAll},
    {0x03C2, 0x03C2, 1, Fold::kAll},
    {0x03CF, 0x03CF, 0x03D7 - 0x03CF, Fold::kAll},
    {0x03D0, 0x03D0, 0x03B2 - 0x03D0, Fold::kAll},
    {0x03D1, 0x03D1, 0x03B8 - 0x03D1, Fold::kAll},
    {0x03D5, 0x03D5, 0x03C6 - 0x03D5, Fold::kAll},
    {0x03D6, 0x03D6, 0x03C0 - 0x03D6, Fold::kAll},
    {0x03D8, 0x03EF, 1, Fold::kPairs},
    {0x03F0, 0x03F0, 0x03BA - 0x03F0, Fold::kAll},
    {0x03F1, 0x03F1, 0x03C1 - 0x03F1, Fold::kAll},
    {0x03F4, 0x03F4, 0x03B8 - 0x03F4, Fold::kAll},
    {0x03F5, 0x03F5, 0x03B5 - 0x03F5, Fold::kAll},
    {0x03F7, 0x03F7, 1, Fold::kAll},
    {0x03F9, 0x03F9, 0x03F2 - 0x03F9, Fold::kAll},
    {0x03FA, 0x03FA, 1, Fold::kAll},
    {0x03FD, 0x03FF, 0x037B - 0x03FD, Fold::kAll},
    {0x0400, 0x040F, 80, Fold::kAll},
    {0x0410, 0x042F, 32, Fold::kAll},
    {0x0460, 0x0481, 1, Fold::kPairs},
    {0x048A, 0x04BF, 1, Fold::kPairs},
    {0x04C0, 0x04C0, 15, Fold::kAll},
    {0x04C1, 0x04CE, 1, Fold::kPairs},
    {0x04D0, 0x052F, 1, Fold::kPairs},
    {0x0531, 0x0556, 48, Fold::kAll},
    {0x1E00, 0x1E95, 1, Fold::kPairs},
    {0x1E9B, 0x1E9B, 0x1E61 - 0x1E9B, Fold::kAll},
    {0x1E9E, 0x1E9E, 0x00DF - 0x1E9E, Fold::kAll},
    {0x1EA0, 0x1EFF, 1, Fold::kPairs},
    {0x2126, 0x2126, 0x03C9 - 0x2126, Fold::kAll},
    {0x212A, 0x212A, 0x006B - 0x212A, Fold::kAll},
    {0x212B, 0x212B, 0x00E5 - 0x212B, Fold::kAll},
    {0x2160, 0x216F, 16, Fold::kAll},
    {0x24B6, 0x24CF, 26, Fold::kAll},
    {0xFF21, 0xFF3A, 32, Fold::kAll},
};

// Compares each range with its predecessor; evaluated at compile time, so a misplaced entry stops
// the build rather than making lookups miss.
constexpr bool FoldTableSorted() {
  for (std::size_t i = 1; i < std::size(kFolds); ++i)
    if (kFolds[i].first <= kFolds[i - 1].last) return false;
  return true;
}
static_assert(FoldTableSorted(), "fold ranges must be sorted and disjoint");

}  // namespace

// ASCII is answered without the table; other units are looked up by range. U+0100 is at offset 0
// of its kPairs range and becomes U+0101, while U+0101 is at offset 1 and is returned as it is.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // Finds the first range that starts after c; the ranges are disjoint, so only the one before it
  // can contain c.
  auto it = std::upper_bound(std::begin(kFolds), std::end(kFolds), c,
                             [](char16_t v, const FoldRange& r) { return v < r.first; });
  if (it == std::begin(kFolds)) return c;
  const FoldRange& r = *(it - 1);
  // c lies in the gap after that range, as U+00D7 does between U+00D6 and U+00D8.
  if (c > r.last) return c;
  if (r.kind == Fold::kPairs && ((c - r.first) & 1) != 0) return c;
  return static_cast<char16_t>(c + r.delta);
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

// Orders by folded code unit, not by any language's collation. Folding goes to lower case, so "_"
// (0x5F) sorts before "A", which is compared as 0x61.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // The common part is equal, so the shorter text sorts first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Unequal lengths can be rejected at once because folding maps one unit to one unit.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::u16string UpperAsciiLetters(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

}  // namespace kel
