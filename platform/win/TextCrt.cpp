// Wide C-library functions: parsing numbers, lengths, comparisons, copies and swprintf.
#include "platform/win/Text.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace kel {

std::size_t WideLength(const char16_t* text) {
  if (!text) return 0;
  const char16_t* p = text;
  while (*p) ++p;
  return static_cast<std::size_t>(p - text);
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
  if (end) *end = const_cast<char16_t*>(text);
  if (!text || base < 0 || base == 1 || base > 36) {
    errno = EINVAL;
    return false;
  }
  const char16_t* p = text;
  while (IsWideSpace(*p)) ++p;
  if (*p == u'+' || *p == u'-') *negative = *p++ == u'-';
  if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == u'0' ? 8 : 10;
  }
  const char16_t* digits = p;
  constexpr unsigned long long kCap = 1ull << 40;  // far beyond any 32-bit result: saturation point
  unsigned long long v = 0;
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
  if (!ParseInteger(text, end, base, &negative, &m)) return 0;
  constexpr unsigned long long kMax = 0x7FFFFFFFull;
  if (!negative && m > kMax) { errno = ERANGE; return static_cast<long>(kMax); }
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
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) break;
    narrow.push_back(c);
  }
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* stop = nullptr;
  double v = strtod_l(narrow.c_str(), &stop, cLocale);
  if (stop == narrow.c_str()) return 0.0;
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

int _wcsicmp(const char16_t* a, const char16_t* b) {
  return kel::CompareNoCase(a ? std::u16string_view(a) : std::u16string_view(),
                            b ? std::u16string_view(b) : std::u16string_view());
}

char16_t* wcsncpy(char16_t* dest, const char16_t* src, std::size_t count) {
  std::size_t i = 0;
  for (; i < count && src[i]; ++i) dest[i] = src[i];
  for (; i < count; ++i) dest[i] = 0;
  return dest;
}

int vswprintf(char16_t* buffer, std::size_t count, const char16_t* format, std::va_list args) {
  if (!buffer || count == 0) return -1;
  std::u16string s = kel::FormatWV(format, args);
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
