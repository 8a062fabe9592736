// The wide printf-style formatter, FormatW.
#include "platform/win/Text.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace kel {

namespace {

// Expands a printf-style wide format into a UTF-16 string. FormatWV walks the format once, gathers
// each conversion's flags, width and precision in a Conversion, then fetches the argument by its
// length modifier. Numbers and pointers are rendered by snprintf through AppendNumber, while
// characters and strings are padded here by Pad. Arguments must be fetched in format order with
// the right size, or every later one is misread.
struct Conversion {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  // -1 means not given; for precision that differs from 0, which prints no characters of a string.
  int width = -1;
  int precision = -1;
};

// Pads with spaces only, so the zero flag has no effect on text. A body longer than the width is
// kept whole.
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
  // The order is fixed by printf: flags, width, precision, length, conversion. Left and zero
  // flags, width 8, precision 3, "ll" and 'X' give "%-08.3llX".
  std::string f = "%";
  if (s.left) f += '-';
  if (s.plus) f += '+';
  if (s.space) f += ' ';
  if (s.zero) f += '0';
  if (s.alt) f += '#';
  if (s.width >= 0) f += std::to_string(s.width);
  // A negative precision is left out here, so one passed through '*' counts as not given.
  if (s.precision >= 0) f += "." + std::to_string(s.precision);
  f += length;
  f += conversion;
  return f;
}

// T must match the length and conversion passed with it, because value travels through snprintf's
// variable arguments: long long with "ll", long double with "L", double with "".
template <class T>
void AppendNumber(std::u16string& out, const Conversion& s, const char* length, char conversion, T value) {
  std::string f = NarrowConversion(s, length, conversion);
  char small[128];
  int n = std::snprintf(small, sizeof small, f.c_str(), value);
  if (n < 0) return;
  // n is the full length needed, without the terminator: 127 characters fit in small, 128 need the
  // second pass.
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, small + n);
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  out.append(big.begin(), big.begin() + n);
}

// The argument size to fetch for a number. kInt serves both a plain conversion and l.
enum class Size { kInt, kShort, kChar, kLong64, kSizeT, kLongDouble };

}  // namespace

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
    // Kept so that an unknown or unfinished conversion can be copied out from its '%'.
    const char16_t* start = p++;
    Conversion s;
    // Leading zeros are taken as flags, so "%08d" sets zero and leaves 8 for the width.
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
      // A negative width argument means left-justify: -6 becomes left with width 6.
      if (s.width < 0) { s.left = true; s.width = -s.width; }
      ++p;
    } else if (*p >= u'0' && *p <= u'9') {
      // The cap of 1048576 keeps the multiplication within int however many digits follow.
      s.width = 0;
      while (*p >= u'0' && *p <= u'9') s.width = std::min(s.width * 10 + (*p++ - u'0'), 1 << 20);
    }
    if (*p == u'.') {
      ++p;
      s.precision = 0;
      if (*p == u'*') {
        s.precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') s.precision = std::min(s.precision * 10 + (*p++ - u'0'), 1 << 20);
      }
    }
    // Length modifiers keep the original platform's sizes: l is 32 bits (LONG, DWORD), ll and I64 are 64.
    Size size = Size::kInt;
    // Kept apart from size because h and l mean one thing for numbers and another for text.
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
          // p[2] is read only after p[1] matched, so the look-ahead cannot pass the terminator.
          if (p[1] == u'6' && p[2] == u'4') { p += 3; size = Size::kLong64; }
          else if (p[1] == u'3' && p[2] == u'2') { p += 3; size = Size::kInt; }
          else { ++p; size = Size::kSizeT; }
          break;
        default: more = false;
      }
    }
    char16_t conv = *p;
    // The format ended inside a conversion; what was read is copied, so "50%" prints as "50%".
    if (conv == 0) {
      out.append(start, p);
      break;
    }
    ++p;
    switch (conv) {
      // Short and char arguments arrive as int and are cut back first, so %hd of 65535 prints -1.
      // Everything then widens to long long for one "ll" conversion.
      case u'd': case u'i': {
        long long v;
        if (size == Size::kLong64) v = va_arg(ap, long long);
        else if (size == Size::kSizeT) v = static_cast<long long>(va_arg(ap, std::ptrdiff_t));
        else if (size == Size::kShort) v = static_cast<short>(va_arg(ap, int));
        else if (size == Size::kChar) v = static_cast<signed char>(va_arg(ap, int));
        else v = va_arg(ap, int);
        AppendNumber(out, s, "ll", 'd', v);
        break;
      }
      // Fetched as unsigned so that widening adds zeros: %x of a 32-bit -1 prints ffffffff, not
      // sixteen digits.
      case u'u': case u'x': case u'X': case u'o': {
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
        Conversion ps = s;
        // Two digits per byte, filled with leading zeros by the precision; the caller's width and
        // left flag still apply.
        ps.precision = static_cast<int>(sizeof(void*) * 2);
        ps.alt = ps.plus = ps.space = ps.zero = false;
        AppendNumber(out, ps, "ll", 'X', static_cast<unsigned long long>(v));
        break;
      }
      case u'c': case u'C': {
        // char16_t and char arrive promoted to int.
        int v = va_arg(ap, int);
        bool narrow = conv == u'C' ? !wideText : narrowText;
        // Going through unsigned char prevents sign extension: a char of -23 becomes U+00E9, not
        // U+FFE9.
        char16_t c = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
        Pad(out, std::u16string_view(&c, 1), s);
        break;
      }
      case u's': case u'S': {
        // In a wide format %s is a wide string and %S a narrow one; h and l/w force either.
        bool narrow = conv == u'S' ? !wideText : narrowText;
        // Owns the converted text that the view below points into, so it must live until Pad has
        // run.
        std::u16string converted;
        std::u16string_view text;
        if (narrow) {
          const char* a = va_arg(ap, const char*);
          // The whole string is converted before any cut, so precision counts UTF-16 units, not
          // bytes, and the argument must be terminated.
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
        // Applies to converted text and to "(null)" too: %.3s with a null pointer prints "(nu".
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
        // p is already past the conversion letter, so "%5y" is copied complete.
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
