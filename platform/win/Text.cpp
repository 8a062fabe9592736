/*
 * Converts between UTF-8 and UTF-16, compares text without regard to case, formats printf-style
 * wide strings and parses numbers, then offers these under the names of C wide-character and
 * Windows conversion functions. The decoders read one code point at a time and the encoders append
 * it, so each conversion is a loop over such a pair. Malformed input becomes U+FFFD instead of
 * stopping the conversion. FormatWV reads the arguments and leaves the digits to snprintf, and
 * vswprintf copies its result into the caller's buffer. Integer parsing saturates at 32 bits.
 */
#include "platform/win/Text.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace kel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }


// Code points from 0x10000 up become a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits
// give 0xD83D and lower ten 0xDE00. A lone surrogate would be written as it is, so cp must come
// from a decoder.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes one code point at text[i], advancing i past it. A malformed sequence (bad lead byte, missing or
// bad continuation, overlong form, encoded surrogate, beyond U+10FFFF) consumes its maximal valid prefix and
// yields U+FFFD, so every decoder of the same bytes agrees on where the next character starts.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i++);
  if (b0 < 0x80) return b0;
  int extra;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  // 0xC0 and 0xC1 could only start overlong forms, 0x80 to 0xBF are continuation bytes and 0xF5 up
  // would pass U+10FFFF, so they all fall to the last branch and consume one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2; cp = b0 & 0x0F;
    // After 0xE0 a byte below 0xA0 would be overlong; after 0xED one above 0x9F would encode a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3; cp = b0 & 0x07;
    // After 0xF0 a byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return kReplacement;
    unsigned char b = byte(i);
    // The offending byte is not consumed, so it starts the next character: E2 82 41 gives U+FFFD
    // and then 'A'.
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80; hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

// Reads one code point of UTF-16 at text[i]; an unpaired surrogate gives U+FFFD.
char32_t DecodeUtf16(std::u16string_view text, std::size_t& i, bool* replaced = nullptr) {
  char16_t c = text[i++];
  // A high surrogate not followed by a low one consumes just itself, so the next unit is decoded
  // on its own.
  if (IsHighSurrogate(c) && i < text.size() && IsLowSurrogate(text[i])) {
    return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i++]) - 0xDC00);
  }
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
    // Set but never cleared here, so one flag can gather the result for a whole string. A U+FFFD
    // already in the input does not set it.
    if (replaced) *replaced = true;
    return kReplacement;
  }
  return c;
}

// Simple case folding, as ranges of code units. kAll: every unit of [first, last] maps to unit + delta.
// kPairs: units of the same parity as first map to unit + 1 (upper/lower pairs side by side).
enum class Fold : std::uint8_t { kAll, kPairs };
// delta is signed and wider than a code unit because some foldings go down, as U+212A (Kelvin
// sign) to 'k'. For kPairs, FoldCase adds it only to units at an even distance from first.
struct FoldRange {
  char16_t first, last;
  std::int32_t delta;
  Fold kind;
};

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

// FoldCase looks at just one candidate range per unit, which is right only if the ranges ascend
// and do not overlap; a misplaced entry stops the build.
constexpr bool FoldTableSorted() {
  for (std::size_t i = 1; i < std::size(kFolds); ++i)
    if (kFolds[i].first <= kFolds[i - 1].last) return false;
  return true;
}
static_assert(FoldTableSorted(), "fold ranges must be sorted and disjoint");

}  // namespace

// Picks the shortest form, one to four bytes: U+20AC takes three, E2 82 AC. Surrogates and values
// above U+10FFFF are not checked for, so callers must pass valid code points, as the decoders
// above return.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) AppendUtf8(out, DecodeUtf16(text, i));
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) AppendUtf16(out, DecodeUtf8(text, i));
  return out;
}

// Folds one code unit without looking at its neighbours, so surrogates, and with them characters
// beyond U+FFFF, stay as they are. upper_bound finds the first range starting after c, and the
// range before it is the only one that can hold c.
char16_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  auto it = std::upper_bound(std::begin(kFolds), std::end(kFolds), c,
                             [](char16_t v, const FoldRange& r) { return v < r.first; });
  if (it == std::begin(kFolds)) return c;
  const FoldRange& r = *(it - 1);
  // c can lie in a gap: U+0130 finds the range ending at U+012F and stays unchanged.
  if (c > r.last) return c;
  // An odd distance from first marks the lower-case half of a pair: U+0101 stays, U+0100 becomes
  // U+0101.
  if (r.kind == Fold::kPairs && ((c - r.first) & 1) != 0) return c;
  return static_cast<char16_t>(c + r.delta);
}

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

// Orders by the first differing folded unit, and by length when one text is a prefix of the other:
// "abc" is before "ABCD". The order is by code value, not by any language's alphabet.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::u16string UpperAsciiLetters(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

std::size_t WideLength(const char16_t* text) {
  if (!text) return 0;
  const char16_t* p = text;
  while (*p) ++p;
  return static_cast<std::size_t>(p - text);
}

namespace {

// What was read between '%' and the conversion letter. A negative width or precision means none
// was given, which differs from 0: precision 0 cuts a string to nothing.
struct Conversion {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = -1;
  int precision = -1;
};

// Pads text conversions with spaces; width counts UTF-16 units and never cuts the body. The '0'
// flag has no effect here. With width 5, "ab" gets three spaces in front, or behind when left is
// set.
void Pad(std::u16string& out, std::u16string_view body, const Conversion& s) {
  std::size_t w = s.width > 0 ? static_cast<std::size_t>(s.width) : 0;
  std::size_t fill = body.size() < w ? w - body.size() : 0;
  if (!s.left) out.append(fill, u' ');
  out.append(body);
  if (s.left) out.append(fill, u' ');
}

// Numbers go through the C library with a rebuilt narrow conversion, so flags, width and precision behave
// exactly as in printf; the digits are ASCII and widen one to one.
std::string NarrowConversion(const Conversion& s, const char* length, char conversion) {
  std::string f = "%";
  if (s.left) f += '-';
  if (s.plus) f += '+';
  if (s.space) f += ' ';
  if (s.zero) f += '0';
  if (s.alt) f += '#';
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  f += length;
  f += conversion;
  return f;
}

// length and conversion must describe T, since they reach snprintf in a format built at run time:
// "ll" goes with the long long types, "L" with long double and "" with double.
template <class T>
void AppendNumber(std::u16string& out, const Conversion& s, const char* length, char conversion, T value) {
  std::string f = NarrowConversion(s, length, conversion);
  char small[128];
  // snprintf returns the full length without the terminator even when small is too short, so n
  // decides whether a second pass with n + 1 bytes is needed.
  int n = std::snprintf(small, sizeof small, f.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, small + n);
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  out.append(big.begin(), big.begin() + n);
}

enum class Size { kInt, kShort, kChar, kLong64, kSizeT, kLongDouble };

}  // namespace

// Reads each conversion in printf's order: flags, width, precision, length, letter. The arguments
// must match the format in number and type, as nothing here can check them. A null format gives an
// empty text.
std::u16string FormatWV(const char16_t* format, std::va_list args) {
  std::u16string out;
  if (!format) return out;
  std::va_list ap;
  // Reading from a copy leaves the caller's list where it was.
  va_copy(ap, args);
  const char16_t* p = format;
  while (*p) {
    if (*p != u'%') {
      out.push_back(*p++);
      continue;
    }
    // start keeps the '%' so that a conversion cut short or not known can be copied out as
    // written: "50%" stays "50%".
    const char16_t* start = p++;
    Conversion s;
    // Takes every leading 0 as a flag, so a width starts at a nonzero digit: "%08x" gives zero and
    // width 8.
    for (;; ++p) {
      if (*p == u'-') s.left = true;
      else if (*p == u'+') s.plus = true;
      else if (*p == u' ') s.space = true;
      else if (*p == u'0') s.zero = true;
      else if (*p == u'#') s.alt = true;
      else break;
    }
    if (*p == u'*') {
      s.width = va_arg(ap, int);
      if (s.width < 0) { s.left = true; s.width = -s.width; }
      ++p;
    } else if (*p >= u'0' && *p <= u'9') {
      // The cap of 1 << 20 is applied at each digit, so the multiplication cannot overflow an int
      // however many digits follow.
      s.width = 0;
      while (*p >= u'0' && *p <= u'9') s.width = std::min(s.width * 10 + (*p++ - u'0'), 1 << 20);
    }
    if (*p == u'.') {
      ++p;
      s.precision = 0;
      if (*p == u'*') {
        // A negative value passed for '*' stays negative and so counts as no precision.
        s.precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') s.precision = std::min(s.precision * 10 + (*p++ - u'0'), 1 << 20);
      }
    }
    // Length modifiers keep the original platform's sizes: l is 32 bits (LONG, DWORD), ll and I64 are 64.
    Size size = Size::kInt;
    bool narrowText = false, wideText = false;
    for (bool more = true; more;) {
      switch (*p) {
        case u'h':
          ++p;
          if (*p == u'h') { ++p; size = Size::kChar; } else { size = Size::kShort; }
          narrowText = true;
          break;
        case u'l':
          ++p;
          if (*p == u'l') { ++p; size = Size::kLong64; } else { size = Size::kInt; }
          wideText = true;
          break;
        case u'w': ++p; wideText = true; break;
        case u'L': ++p; size = Size::kLongDouble; break;
        case u'q': case u'j': ++p; size = Size::kLong64; break;
        case u'z': case u't': ++p; size = Size::kSizeT; break;
        case u'I':
          if (p[1] == u'6' && p[2] == u'4') { p += 3; size = Size::kLong64; }
          else if (p[1] == u'3' && p[2] == u'2') { p += 3; size = Size::kInt; }
          else { ++p; size = Size::kSizeT; }
          break;
        default: more = false;
      }
    }
    char16_t conv = *p;
    if (conv == 0) {
      out.append(start, p);
      break;
    }
    ++p;
    switch (conv) {
      case u'd': case u'i': {
        // Each size is cut to its own width first and then widened, so one "ll" conversion prints
        // them all: %hhd with 300 prints 44.
        long long v;
        if (size == Size::kLong64) v = va_arg(ap, long long);
        else if (size == Size::kSizeT) v = static_cast<long long>(va_arg(ap, std::ptrdiff_t));
        else if (size == Size::kShort) v = static_cast<short>(va_arg(ap, int));
        else if (size == Size::kChar) v = static_cast<signed char>(va_arg(ap, int));
        else v = va_arg(ap, int);
        AppendNumber(out, s, "ll", 'd', v);
        break;
      }
      case u'u': case u'x': case u'X': case u'o': {
        // Zero-extended from the size read, so %x with -1 prints ffffffff and not sixteen digits.
        unsigned long long v;
        if (size == Size::kLong64) v = va_arg(ap, unsigned long long);
        else if (size == Size::kSizeT) v = va_arg(ap, std::size_t);
        else if (size == Size::kShort) v = static_cast<unsigned short>(va_arg(ap, unsigned));
        else if (size == Size::kChar) v = static_cast<unsigned char>(va_arg(ap, unsigned));
        else v = va_arg(ap, unsigned);
        AppendNumber(out, s, "ll", static_cast<char>(conv), v);
        break;
      }
      case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A':
        if (size == Size::kLongDouble)
          AppendNumber(out, s, "L", static_cast<char>(conv), va_arg(ap, long double));
        else
          AppendNumber(out, s, "", static_cast<char>(conv), va_arg(ap, double));
        break;
      case u'p': {
        // As the original platform prints pointers: all hexadecimal digits, upper case, no prefix.
        auto v = reinterpret_cast<std::uintptr_t>(va_arg(ap, void*));
        // Width and left alignment are kept, precision is replaced: with 8-byte pointers 0x1234
        // prints as 0000000000001234.
        Conversion ps = s;
        ps.precision = static_cast<int>(sizeof(void*) * 2);
        ps.alt = ps.plus = ps.space = ps.zero = false;
        AppendNumber(out, ps, "ll", 'X', static_cast<unsigned long long>(v));
        break;
      }
      case u'c': case u'C': {
        // char16_t and char arrive promoted to int.
        int v = va_arg(ap, int);
        bool narrow = conv == u'C' ? !wideText : narrowText;
        // A narrow character is widened as a byte value, not decoded as UTF-8: 0xE9 gives U+00E9.
        // A zero character is still appended, so the result can hold a zero unit.
        char16_t c = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
        Pad(out, std::u16string_view(&c, 1), s);
        break;
      }
      case u's': case u'S': {
        // In a wide format %s is a wide string and %S a narrow one; h and l/w force either.
        bool narrow = conv == u'S' ? !wideText : narrowText;
        // Owns the decoded narrow text that text only views, so it must live until Pad has copied
        // it.
        std::u16string converted;
        std::u16string_view text;
        if (narrow) {
          const char* a = va_arg(ap, const char*);
          // Decoded before the precision is applied, so precision counts UTF-16 units and not
          // bytes.
          converted = a ? ToUtf16(a) : u"(null)";
          text = converted;
        } else {
          const char16_t* w = va_arg(ap, const char16_t*);
          if (!w) {
            text = u"(null)";
          } else {
            // With a precision the argument need not be terminated: look no further than it allows.
            std::size_t len = 0;
            while ((s.precision < 0 || len < static_cast<std::size_t>(s.precision)) && w[len]) ++len;
            text = std::u16string_view(w, len);
          }
        }
        if (s.precision >= 0 && text.size() > static_cast<std::size_t>(s.precision))
          text = text.substr(0, static_cast<std::size_t>(s.precision));
        Pad(out, text, s);
        break;
      }
      case u'%':
        out.push_back(u'%');
        break;
      case u'n':
        // Writing through an argument pointer is never wanted from a format string; the argument is skipped.
        (void)va_arg(ap, void*);
        break;
      default:
        out.append(start, p);
        break;
    }
  }
  va_end(ap);
  return out;
}

std::u16string FormatW(const char16_t* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  std::u16string s = FormatWV(format, ap);
  va_end(ap);
  return s;
}

}  // namespace kel

namespace {

bool IsWideSpace(char16_t c) {
  return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0x00A0 || c == 0x3000 || c == 0xFEFF ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029;
}

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return 99;
}

// Shared by wcstol and wcstoul: the magnitude saturates at limit + 1 so both callers can tell overflow.
// Returns false when no digits were found (then *end = text).
bool ParseInteger(const char16_t* text, char16_t** end, int base, bool* negative, unsigned long long* magnitude) {
  *negative = false;
  *magnitude = 0;
  // Set before any check, so a failure leaves *end at the very start, ahead of skipped spaces and
  // sign.
  if (end) *end = const_cast<char16_t*>(text);
  if (!text || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return false;
  }
  const char16_t* p = text;
  while (IsWideSpace(*p)) ++p;
  if (*p == u'+' || *p == u'-') *negative = *p++ == u'-';
  // The prefix counts only when a hex digit follows: "0xg" is read as 0, with *end at the x.
  if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    // The leading 0 is left in place as an octal digit, so "0" alone still has a digit and "010"
    // gives 8.
    base = p[0] == u'0' ? 8 : 10;
  }
  const char16_t* digits = p;
  constexpr unsigned long long kCap = 1ull << 40;  // far beyond any 32-bit result: saturation point
  unsigned long long v = 0;
  // Capping at each step keeps the product within 64 bits, and digits past the cap are still
  // consumed, so *end lands after the whole number.
  for (int d; (d = DigitValue(*p)) < base; ++p) v = std::min(v * static_cast<unsigned>(base) + d, kCap);
  if (p == digits) return false;
  if (end) *end = const_cast<char16_t*>(p);
  *magnitude = v;
  return true;
}

}  // namespace

// The results saturate at the original platform's 32-bit long, so a value parsed here and stored in a LONG
// or DWORD matches what the kit saw there.
long wcstol(const char16_t* text, char16_t** end, int base) {
  bool negative;
  unsigned long long m;
  // No digits gives 0 without touching errno, while a bad base or null text gives 0 with EINVAL;
  // *end tells no digits from a real 0.
  if (!ParseInteger(text, end, base, &negative, &m)) return 0;
  constexpr unsigned long long kMax = 0x7FFFFFFFull;
  if (!negative && m > kMax) { errno = ERANGE; return static_cast<long>(kMax); }
  // The negative side reaches one further: -2147483648 is in range, -2147483649 saturates.
  if (negative && m > kMax + 1) { errno = ERANGE; return -static_cast<long>(kMax) - 1; }
  return negative ? -static_cast<long>(m) : static_cast<long>(m);
}

unsigned long wcstoul(const char16_t* text, char16_t** end, int base) {
  bool negative;
  unsigned long long m;
  if (!ParseInteger(text, end, base, &negative, &m)) return 0;
  constexpr unsigned long long kMax = 0xFFFFFFFFull;
  if (m > kMax) { errno = ERANGE; return static_cast<unsigned long>(kMax); }
  std::uint32_t v = static_cast<std::uint32_t>(m);
  // Negates modulo 2^32 before widening, so "-1" gives 0xFFFFFFFF even where unsigned long has 64
  // bits.
  return negative ? static_cast<std::uint32_t>(0u - v) : v;
}

double wcstod(const char16_t* text, char16_t** end) {
  if (end) *end = const_cast<char16_t*>(text);
  if (!text) return 0.0;
  const char16_t* p = text;
  while (IsWideSpace(*p)) ++p;
  // A number is ASCII: copy the longest run of characters that can belong to one and let the C library
  // (in the C locale, so the decimal point is always '.') decide how much of it is the number.
  std::string narrow;
  for (const char16_t* q = p; *q && *q < 0x80 && narrow.size() < 512; ++q) {
    char c = static_cast<char>(*q);
    // Letters are let through for exponents, hex digits, inf and nan; strtod_l finds the real end.
    // "1.5kg" is copied whole, but the number stops after 1.5.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) break;
    narrow.push_back(c);
  }
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* stop = nullptr;
  double v = strtod_l(narrow.c_str(), &stop, cLocale);
  if (stop == narrow.c_str()) return 0.0;
  // One byte was copied per unit, so the offset in narrow is also the offset from p.
  if (end) *end = const_cast<char16_t*>(p + (stop - narrow.c_str()));
  return v;
}

int _wtoi(const char16_t* text) { return static_cast<int>(wcstol(text, nullptr, 10)); }
long _wtol(const char16_t* text) { return wcstol(text, nullptr, 10); }

std::size_t wcslen(const char16_t* text) { return kel::WideLength(text); }

int wcscmp(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

// Null counts as empty text, so null and "" compare equal.
int _wcsicmp(const char16_t* a, const char16_t* b) {
  return kel::CompareNoCase(a ? std::u16string_view(a) : std::u16string_view(),
                            b ? std::u16string_view(b) : std::u16string_view());
}

// Writes exactly count units: what src does not fill becomes zeros, and no terminator is written
// when src has count units or more.
char16_t* wcsncpy(char16_t* dest, const char16_t* src, std::size_t count) {
  std::size_t i = 0;
  for (; i < count && src[i]; ++i) dest[i] = src[i];
  for (; i < count; ++i) dest[i] = 0;
  return dest;
}

int vswprintf(char16_t* buffer, std::size_t count, const char16_t* format, std::va_list args) {
  if (!buffer || count == 0) return -1;
  std::u16string s = kel::FormatWV(format, args);
  // count includes the terminator, so a text of exactly count units is already too long: "hello"
  // with count 5 leaves "hell" and returns -1.
  if (s.size() >= count) {
    std::copy_n(s.data(), count - 1, buffer);
    buffer[count - 1] = 0;
    return -1;
  }
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  return static_cast<int>(s.size());
}

int swprintf(char16_t* buffer, std::size_t count, const char16_t* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  int n = vswprintf(buffer, count, format, ap);
  va_end(ap);
  return n;
}

namespace {

// Both names mean UTF-8 here; the two conversions refuse any other code page as an invalid
// parameter.
bool KnownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

}  // namespace

// A length of -1 means "up to and including the terminator", and the count returned includes it; a
// destination length of 0 asks for the size needed; a destination too small fails with
// ERROR_INSUFFICIENT_BUFFER. Flags are accepted and ignored: invalid input always becomes U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, char16_t* dest, int destLength) {
  // A null dest is accepted when destLength is 0, the size query. Empty input is refused, so a
  // return of 0 always means failure.
  if (!KnownCodePage(codePage) || !src || srcLength == 0 || srcLength < -1 || destLength < 0 ||
      (destLength > 0 && !dest)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1, "abc" counts as 4 and its zero is converted like any other byte. An explicit length
  // can include zeros but adds none.
  std::size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);
  std::u16string wide = kel::ToUtf16(std::string_view(src, n));
  if (wide.size() > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = static_cast<int>(wide.size());
  if (destLength == 0) return needed;
  // dest is untouched on failure, since the whole conversion was made aside first.
  if (needed > destLength) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(wide.begin(), wide.end(), dest);
  return needed;
}

// The default character is never used: UTF-8 can represent everything but an unpaired surrogate, which
// becomes U+FFFD and is reported through usedDefault.
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int srcLength, char* dest, int destLength,
                        const char* defaultChar, BOOL* usedDefault) {
  if (!KnownCodePage(codePage) || !src || srcLength == 0 || srcLength < -1 || destLength < 0 ||
      (destLength > 0 && !dest)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = srcLength == -1 ? kel::WideLength(src) + 1 : static_cast<std::size_t>(srcLength);
  std::u16string_view text(src, n);
  std::string narrow;
  narrow.reserve(n);
  bool replaced = false;
  for (std::size_t i = 0; i < text.size();) kel::AppendUtf8(narrow, kel::DecodeUtf16(text, i, &replaced));
  // Written before the size checks, so a size query or a buffer too small still reports
  // replacements.
  if (usedDefault) *usedDefault = replaced ? TRUE : FALSE;
  if (narrow.size() > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = static_cast<int>(narrow.size());
  if (destLength == 0) return needed;
  if (needed > destLength) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dest, narrow.data(), narrow.size());
  return needed;
}
