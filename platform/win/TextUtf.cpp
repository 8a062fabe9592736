// UTF-8 and UTF-16 conversion, and the code-page functions built on it.
#include "platform/win/Text.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace kel {
namespace {


constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }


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
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size()) return kReplacement;
    unsigned char b = byte(i);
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
  if (IsHighSurrogate(c) && i < text.size() && IsLowSurrogate(text[i])) {
    return 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i++]) - 0xDC00);
  }
  if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
    if (replaced) *replaced = true;
    return kReplacement;
  }
  return c;
}

}  // namespace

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

// Runs of ASCII are copied a unit at a time into room made once: most text the kit converts (bus strings,
// log items) is ASCII, and growing the string a character at a time cost more than the decoding.
std::string ToUtf8(std::u16string_view text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0, i = 0;
  while (i < text.size() && text[i] < 0x80) out[n++] = static_cast<char>(text[i++]);
  if (i == text.size()) return out;
  out.resize(n);
  while (i < text.size()) AppendUtf8(out, DecodeUtf16(text, i));
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  std::size_t n = 0, i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) out[n++] = static_cast<unsigned char>(text[i++]);
  if (i == text.size()) return out;
  out.resize(n);
  while (i < text.size()) AppendUtf16(out, DecodeUtf8(text, i));
  return out;
}

std::u16string ToUtf16KeepingBytes(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = DecodeUtf8(text, i);
    if (cp == kReplacement && text.substr(start, i - start) != "\xEF\xBF\xBD") {
      for (std::size_t k = start; k < i; ++k) out.push_back(static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(text[k])));
    } else {
      AppendUtf16(out, cp);
    }
  }
  return out;
}

std::string ToUtf8KeepingBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char16_t c = text[i];  // a low surrogate met here is unpaired: DecodeUtf16 takes a pair whole
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
      ++i;
      continue;
    }
    AppendUtf8(out, DecodeUtf16(text, i));
  }
  return out;
}

}  // namespace kel

namespace {

bool KnownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

}  // namespace

// A length of -1 means "up to and including the terminator", and the count returned includes it; a
// destination length of 0 asks for the size needed; a destination too small fails with
// ERROR_INSUFFICIENT_BUFFER. Flags are accepted and ignored: invalid input always becomes U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, char16_t* dest, int destLength) {
  if (!KnownCodePage(codePage) || !src || srcLength == 0 || srcLength < -1 || destLength < 0 ||
      (destLength > 0 && !dest)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLength);
  std::u16string wide = kel::ToUtf16(std::string_view(src, n));
  if (wide.size() > INT_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int needed = static_cast<int>(wide.size());
  if (destLength == 0) return needed;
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
