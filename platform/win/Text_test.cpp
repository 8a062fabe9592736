#include "platform/win/Text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace {

TEST(Utf, ValidTextSurvivesTheRoundTrip) {
  // U+10000 and U+10FFFF are the first and last code points that need a surrogate pair. The last
  // case passes its length, 10, because a constructor that looked for the terminator would stop at
  // the embedded zero.
  const std::u16string cases[] = {
      u"", u"plain ASCII", u"caf\u00E9", u"\u20AC 12", u"\U0001F600 grin", u"a\U00010000z\U0010FFFF",
      std::u16string(u"nul\0inside", 10)};
  for (const auto& text : cases) {
    std::string utf8 = kel::ToUtf8(text);
    EXPECT_EQ(kel::ToUtf16(utf8), text);
  }
  // Exact bytes are pinned as well, since a round trip alone would pass if both directions shared
  // the same mistake.
  EXPECT_EQ(kel::ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(kel::ToUtf8(u"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC");
}

TEST(Utf, UnpairedSurrogatesAndBadBytesBecomeReplacementCharacters) {
  // A high surrogate followed by an ordinary letter must not swallow that letter.
  const std::u16string high = {u'a', 0xD83D, u'b'};
  const std::u16string low = {0xDE00, u'c'};
  // Low before high never forms a pair, so each half gives its own U+FFFD.
  const std::u16string reversed = {0xDE00, 0xD83D};
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBD
  // escape. The same holds for the c below.
  EXPECT_EQ(kel::ToUtf8(high), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(kel::ToUtf8(low), "\xEF\xBF\xBD" "c");
  EXPECT_EQ(kel::ToUtf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(kel::ToUtf8(std::u16string{0xD800}), "\xEF\xBF\xBD");  // high surrogate at the very end

  // The number of U+FFFD shows where decoding resumes. After ED the next byte may be at most 9F,
  // so A0 ends the sequence at once and ED, A0 and 80 are replaced one by one. E2 82 is a valid
  // prefix, so the two bytes together give one.
  struct { const char* bytes; std::u16string expected; } bad[] = {
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                 // overlong '/'
      {"\xED\xA0\x80x", u"\uFFFD\uFFFD\uFFFDx"},     // an encoded surrogate
      {"\xE2\x82", u"\uFFFD"},                       // cut short
      {"\xF5\x80", u"\uFFFD\uFFFD"},                 // beyond U+10FFFF
      {"a\x80z", u"a\uFFFDz"},                       // stray continuation byte
  };
  for (const auto& c : bad) EXPECT_EQ(kel::ToUtf16(c.bytes), c.expected) << c.bytes;
}

// A peer's bytes shown to a person keep what is not UTF-8, each byte once, and nothing else changes.
TEST(Utf, BytesThatAreNotUtf8CanBeKeptThroughUtf16) {
  struct { std::string bytes; std::u16string kept; } cases[] = {
      {"plain", u"plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", u"caf\u00E9 \U0001F600"},
      {"\xEF\xBF\xBD", u"\uFFFD"},                      // a replacement character that was sent stays one
      {"a\xFFz", u"a\xDCFFz"},                            // not a lead byte
      {"\xC0\xAF", u"\xDCC0\xDCAF"},                     // overlong
      {"\xE2\x82", u"\xDCE2\xDC82"},                     // cut short, at the end
      {"\xED\xA0\x80x", u"\xDCED\xDCA0\xDC80x"},         // an encoded surrogate
      {std::string("nul\0\x80", 5), std::u16string(u"nul\0\xDC80", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kel::ToUtf16KeepingBytes(c.bytes), c.kept) << c.bytes;
    EXPECT_EQ(kel::ToUtf8KeepingBytes(kel::ToUtf16KeepingBytes(c.bytes)), c.bytes) << c.bytes;
  }
  // A surrogate of a pair is not a kept byte, and one outside the kept range is replaced as ToUtf8 does.
  EXPECT_EQ(kel::ToUtf8KeepingBytes(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(kel::ToUtf8KeepingBytes(std::u16string{0xDE00}), "\xEF\xBF\xBD");
}

TEST(FoldCase, FoldsEachScriptTheKitNamesAndLeavesOthersAlone) {
  // The pairs sit on the edges of the folding ranges: @ and [ adjoin A to Z, and 00D7 is a sign in
  // the middle of capital letters. Some targets lie in another block, such as 0178 to 00FF and
  // 212A to k, so a fixed offset cannot cover them. 0130 and 00DF stay as they are.
  struct { char16_t in, out; } cases[] = {
      {u'A', u'a'}, {u'Z', u'z'}, {u'a', u'a'}, {u'@', u'@'}, {u'[', u'['}, {u'5', u'5'},
      {0x00C0, 0x00E0}, {0x00D6, 0x00F6}, {0x00D7, 0x00D7}, {0x00DE, 0x00FE}, {0x00DF, 0x00DF}, {0x00B5, 0x03BC},
      {0x0100, 0x0101}, {0x0101, 0x0101}, {0x0130, 0x0130}, {0x0132, 0x0133}, {0x0141, 0x0142}, {0x0142, 0x0142},
      {0x0178, 0x00FF}, {0x017D, 0x017E}, {0x017F, u's'},
      {0x0391, 0x03B1}, {0x03A3, 0x03C3}, {0x03C2, 0x03C3}, {0x0386, 0x03AC}, {0x038F, 0x03CE}, {0x03A9, 0x03C9},
      {0x0401, 0x0451}, {0x0410, 0x0430}, {0x042F, 0x044F}, {0x0460, 0x0461}, {0x04C1, 0x04C2}, {0x04C0, 0x04CF},
      {0x212A, u'k'}, {0xFF21, 0xFF41}, {0x4E2D, 0x4E2D},
  };
  // The casts to int make a failure print code values instead of characters.
  for (const auto& c : cases) EXPECT_EQ(int(kel::FoldCase(c.in)), int(c.out)) << std::hex << int(c.in);
}

TEST(FoldCase, ComparesWithoutRegardToCase) {
  EXPECT_TRUE(kel::EqualsNoCase(u"KelLoupe_App", u"KELLOUPE_app"));
  // The final sigma 03C2 and the capital 03A3 both fold to 03C3, so the words match.
  EXPECT_TRUE(kel::EqualsNoCase(u"\u039A\u03CC\u03C3\u03BC\u03BF\u03C2", u"\u039A\u038C\u03A3\u039C\u039F\u03A3"));
  EXPECT_FALSE(kel::EqualsNoCase(u"Stra\u00DFe", u"STRASSE"));  // simple folding: no expansion
  EXPECT_FALSE(kel::EqualsNoCase(u"abc", u"abcd"));
  // Raw code units would order these the other way, as B is 0x42 and a is 0x61.
  EXPECT_LT(kel::CompareNoCase(u"apple", u"BANANA"), 0);
  EXPECT_GT(kel::CompareNoCase(u"b", u"A"), 0);
  EXPECT_LT(kel::CompareNoCase(u"ab", u"ABC"), 0);
  EXPECT_EQ(_wcsicmp(u"\u0410\u0411", u"\u0430\u0431"), 0);
  // A null string compares equal to an empty one.
  EXPECT_EQ(_wcsicmp(nullptr, u""), 0);
  // The é keeps its case while the z after it is raised, so a non-ASCII unit does not stop the
  // scan.
  EXPECT_EQ(kel::UpperAsciiLetters(u"host-a.b\u00E9z"), u"HOST-A.B\u00E9Z");
}

TEST(FormatW, IntegersFollowPrintf) {
  // The l prefix means 32 bits here whatever the platform's long is, so %lx of -1 gives eight f
  // digits. The h prefix cuts to 16 bits: 70000 - 65536 = 4464. With %05d the sign counts towards
  // the width.
  struct { const char16_t* format; int value; const char16_t* expected; } cases[] = {
      {u"%d", -42, u"-42"},           {u"%i", 7, u"7"},             {u"%5d", 42, u"   42"},
      {u"%-5d|", 42, u"42   |"},      {u"%05d", -42, u"-0042"},     {u"%+d", 3, u"+3"},
      {u"% d", 3, u" 3"},             {u"%.3d", 7, u"007"},         {u"%u", -1, u"4294967295"},
      {u"%x", 255, u"ff"},            {u"%X", 255, u"FF"},          {u"%#x", 255, u"0xff"},
      {u"%08X", 0xBEEF, u"0000BEEF"}, {u"%o", 8, u"10"},            {u"%ld", -5, u"-5"},
      {u"%lu", -1, u"4294967295"},    {u"%lx", -1, u"ffffffff"},    {u"%hd", 70000, u"4464"},
      {u"%hu", -1, u"65535"},         {u"[%%]%d", 1, u"[%]1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kel::FormatW(c.format, c.value), c.expected) << kel::ToUtf8(c.format);
  }
  EXPECT_EQ(kel::FormatW(u"%lld %llu %I64d", -9000000000LL, 18000000000ULL, 5LL), u"-9000000000 18000000000 5");
  EXPECT_EQ(kel::FormatW(u"%zu %Iu", std::size_t{123}, std::size_t{4}), u"123 4");
  // Each star takes an int argument ahead of the value: width 4 for 1, width 3 for 2, then
  // precision 2 for 3.
  EXPECT_EQ(kel::FormatW(u"%*d|%-*d|%.*d", 4, 1, 3, 2, 2, 3), u"   1|2  |03");
}

TEST(FormatW, TextCharactersFloatsAndPointers) {
  EXPECT_EQ(kel::FormatW(u"\\\\%s\\pipe\\KelLoupeCtl_%s", u".", u"App"), u"\\\\.\\pipe\\KelLoupeCtl_App");
  EXPECT_EQ(kel::FormatW(u"%d:%s", 7, u"ping"), u"7:ping");
  // Plain %s takes wide text in this format family, while %hs and %S take narrow text, which is
  // decoded as UTF-8: C3 A9 arrives as one é.
  EXPECT_EQ(kel::FormatW(u"%ls|%ws|%hs|%S", u"w1", u"w2", "n\xC3\xA9", "n2"), u"w1|w2|n\u00E9|n2");
  EXPECT_EQ(kel::FormatW(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  EXPECT_EQ(kel::FormatW(u"%hs", static_cast<const char*>(nullptr)), u"(null)");
  EXPECT_EQ(kel::FormatW(u"[%6s][%-6s][%.2s]", u"abc", u"abc", u"abc"), u"[   abc][abc   ][ab]");
  // With no terminator in the array, the precision has to bound the read itself, not just the
  // output.
  const char16_t unterminated[3] = {u'x', u'y', u'z'};
  EXPECT_EQ(kel::FormatW(u"%.3s", unterminated), u"xyz");
  EXPECT_EQ(kel::FormatW(u"%c%c%3c", u'\u00E9', u'A', u'b'), u"\u00E9A  b");
  EXPECT_EQ(kel::FormatW(u"%hc", 'q'), u"q");
  EXPECT_EQ(kel::FormatW(u"%f|%.2f|%8.3f|%e|%g|%G", 1.5, 2.345, -3.14159, 12345.678, 0.0001, 1e20),
            u"1.500000|2.35|  -3.142|1.234568e+04|0.0001|1E+20");
  // Pointers print as 16 upper-case hex digits without 0x.
  EXPECT_EQ(kel::FormatW(u"%p", reinterpret_cast<void*>(0x12FF7C)), u"000000000012FF7C");
  EXPECT_EQ(kel::FormatW(u"100%"), u"100%");
  // An unknown conversion is copied through and uses up no argument, so the 4 still reaches %d.
  EXPECT_EQ(kel::FormatW(u"%y%d", 4), u"%y4");
}

TEST(FormatW, SwprintfAlwaysTerminatesAndReportsTruncation) {
  char16_t buffer[8];
  EXPECT_EQ(swprintf(buffer, 8, u"%d-%s", 12, u"ab"), 5);
  EXPECT_EQ(std::u16string(buffer), u"12-ab");
  // Seven units and the terminator fill the buffer of 8. The cut text is kept, but the result is
  // -1, not the length.
  EXPECT_EQ(swprintf(buffer, 8, u"%s", u"much too long"), -1);
  EXPECT_EQ(std::u16string(buffer), u"much to");
  EXPECT_EQ(swprintf(buffer, 0, u"x"), -1);
}

TEST(WideParsing, IntegersFollowTheCLibrary) {
  // Consumed is the end pointer minus the start. Without a digit it goes back to the start, even
  // past white space. For 0x with no hex digit after it only the 0 counts, and 09 in base 0 is
  // octal, so it stops at the 9. Overflow clamps to the 32-bit limits, yet all digits are
  // consumed.
  struct { const char16_t* text; int base; long value; int consumed; } cases[] = {
      {u"  42abc", 10, 42, 4},   {u"-17", 10, -17, 3},          {u"+5", 10, 5, 2},
      {u"\t\n 9", 10, 9, 4},     {u"0x1A", 16, 26, 4},           {u"0x1A", 0, 26, 4},
      {u"1A", 16, 26, 2},        {u"010", 0, 8, 3},              {u"09", 0, 0, 1},
      {u"0x", 16, 0, 1},         {u"0xg", 0, 0, 1},              {u"abc", 10, 0, 0},
      {u"", 10, 0, 0},           {u"   ", 10, 0, 0},             {u"- 5", 10, 0, 0},
      {u"+", 10, 0, 0},          {u"z", 36, 35, 1},              {u"12:text", 10, 12, 2},
      {u"2147483647", 10, 2147483647L, 10},                       {u"-2147483648", 10, -2147483647L - 1, 11},
      {u"99999999999", 10, 2147483647L, 11},                      {u"-99999999999", 10, -2147483647L - 1, 12},
  };
  for (const auto& c : cases) {
    char16_t* end = nullptr;
    EXPECT_EQ(wcstol(c.text, &end, c.base), c.value) << kel::ToUtf8(c.text);
    EXPECT_EQ(end - c.text, c.consumed) << kel::ToUtf8(c.text);
  }
  char16_t* end = nullptr;
  // A minus sign wraps around to the top value, whereas 4294967296 is clamped to it.
  EXPECT_EQ(wcstoul(u"-1", &end, 10), 4294967295UL);
  EXPECT_EQ(wcstoul(u"4294967296", &end, 10), 4294967295UL);
  EXPECT_EQ(wcstoul(u"ffffffff", &end, 16), 4294967295UL);
  EXPECT_EQ(_wtoi(u"  -12ab"), -12);
  EXPECT_EQ(_wtoi(u"x:y"), 0);
  EXPECT_EQ(_wtol(u"70000"), 70000);
  // The parser returns the full 70000, and the cast in the caller cuts it to 16 bits.
  EXPECT_EQ(static_cast<short>(_wtoi(u"70000")), 4464);
  // Cleared first, so that a value left by an earlier call cannot satisfy the EINVAL check.
  errno = 0;
  EXPECT_EQ(wcstol(u"1", &end, 1), 0);
  EXPECT_EQ(errno, EINVAL);
}

TEST(WideParsing, FloatingPointStopsAtTheFirstOtherCharacter) {
  // An exponent mark without digits is left unread, so 1e consumes one unit. A comma ends the
  // number.
  struct { const char16_t* text; double value; int consumed; } cases[] = {
      {u"3.5x", 3.5, 3}, {u"  -1e3", -1000.0, 6}, {u".25", 0.25, 3}, {u"1e", 1.0, 1},
      {u"abc", 0.0, 0},  {u"", 0.0, 0},           {u"7,5", 7.0, 1},  {u"1.5\u00E9", 1.5, 3},
  };
  for (const auto& c : cases) {
    char16_t* end = nullptr;
    EXPECT_DOUBLE_EQ(wcstod(c.text, &end), c.value) << kel::ToUtf8(c.text);
    EXPECT_EQ(end - c.text, c.consumed) << kel::ToUtf8(c.text);
  }
  // The end pointer is optional.
  EXPECT_TRUE(std::isinf(wcstod(u"inf", nullptr)));
}

TEST(WideStrings, CopyCompareAndLength) {
  EXPECT_EQ(wcslen(u"abc"), 3u);
  EXPECT_EQ(kel::WideLength(nullptr), 0u);
  EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
  // The order is by code unit, not by language: 0xE9 is above 0x65.
  EXPECT_GT(wcscmp(u"\u00E9", u"e"), 0);
  EXPECT_EQ(wcscmp(u"same", u"same"), 0);
  EXPECT_LT(wcscmp(u"ab", u"abc"), 0);
  char16_t buffer[6];
  // The filler reveals a write beyond the count of 5, since the sixth unit must still be #.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  wcsncpy(buffer, u"ab", 5);
  EXPECT_EQ(std::u16string(buffer, 6), std::u16string(u"ab\0\0\0#", 6));  // padded with zeros up to count
  // A source longer than the count gets no terminator, so the comparison below passes its length.
  wcsncpy(buffer, u"abcdefgh", 3);
  EXPECT_EQ(std::u16string(buffer, 3), u"abc");
}

TEST(CodePages, MultiByteToWideCharFollowsTheSizeRules) {
  const char* text = "ab\xC3\xA9";  // "abé"
  // The bytes a, b, C3, A9 and the terminator become four units. With an explicit length of 4
  // bytes there is no terminator, which leaves three.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 4);  // with the terminator
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 4, nullptr, 0), 3);
  char16_t out[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, out, 4), 4);
  EXPECT_EQ(std::u16string(out), u"ab\u00E9");
  SetLastError(0);
  // Four units do not fit in three, and the call fails with 0 instead of returning a shortened
  // count.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, -1, out, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, text, 0, out, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, text, -1, out, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePages, WideCharToMultiByteCountsBytesAndReportsReplacement) {
  const char16_t smile[] = u"x\U0001F600";
  // One byte for x, four for the surrogate pair and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, smile, -1, nullptr, 0, nullptr, nullptr), 6);
  char out[8];
  // Starts as TRUE so that the call must actually write FALSE.
  BOOL usedDefault = TRUE;
  // Three units leave out the terminator, so the output has none and is compared by length.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile, 3, out, 8, nullptr, &usedDefault), 5);
  EXPECT_EQ(std::string(out, 5), "x\xF0\x9F\x98\x80");
  EXPECT_FALSE(usedDefault);
  const char16_t lone[] = {u'a', 0xDC00, 0};
  // One byte for a, three for U+FFFD and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, -1, out, 8, nullptr, &usedDefault), 5);
  EXPECT_EQ(std::string(out), "a\xEF\xBF\xBD");
  EXPECT_TRUE(usedDefault);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile, -1, out, 5, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
