/*
 * Converts GUIDs to and from the braced text form. One template writes the text for the narrow,
 * the UTF-16 and the caller-buffer variants, while parsing checks the text strictly and then
 * leaves the conversion to the constexpr MakeGuid.
 */
#include "platform/com/Guid.h"

namespace kel {
namespace {

// Writes 38 characters and a terminating zero, so out needs room for 39.
template <class Char>
void FormatGuid(REFGUID g, Char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto put = [&](std::uint64_t v, int digits) {
    // Highest digit first: 0x1998 with 4 digits is shifted by 12, 8, 4 and 0, giving 1, 9, 9, 8.
    // Leading zeros are kept.
    for (int i = digits - 1; i >= 0; --i) *out++ = static_cast<Char>(kHex[(v >> (4 * i)) & 0xF]);
  };
  *out++ = '{';
  put(g.Data1, 8);
  *out++ = '-';
  put(g.Data2, 4);
  *out++ = '-';
  put(g.Data3, 4);
  *out++ = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  *out++ = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  *out++ = '}';
  *out = 0;
}

}  // namespace

std::u16string GuidToString(REFGUID g) {
  char16_t buffer[39];
  FormatGuid(g, buffer);
  return std::u16string(buffer, 38);
}

std::string GuidToUtf8(REFGUID g) {
  char buffer[39];
  FormatGuid(g, buffer);
  return std::string(buffer, 38);
}

// Returns false without touching *out unless the whole text is valid.
bool GuidFromString(std::u16string_view text, GUID* out) {
  if (!out || text.size() != 38) return false;
  char narrow[39];
  for (std::size_t i = 0; i < 38; ++i) {
    char16_t c = text[i];
    // Must come before the narrowing, which could turn a character such as U+0141 into 'A'.
    if (c > 0x7F) return false;
    narrow[i] = static_cast<char>(c);
  }
  narrow[38] = 0;
  if (narrow[0] != '{' || narrow[37] != '}') return false;
  for (int i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? narrow[i] != '-' : HexDigit(narrow[i]) < 0) return false;
  }
  // The checks above make MakeGuid's own validation unreachable, so it cannot throw here.
  *out = MakeGuid(narrow);
  return true;
}

}  // namespace kel

int StringFromGUID2(REFGUID g, LPOLESTR buffer, int count) {
  if (!buffer || count < 39) return 0;
  kel::FormatGuid(g, buffer);
  return 39;
}
