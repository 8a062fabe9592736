/*
 * Exercises BSTR strings from both sides: first the raw Sys* functions, whose results the tests
 * free or reallocate by hand, then kel::Bstr, which owns its string. The layout checks come first
 * because the length functions rest on the byte count stored in front of the characters.
 */
#include "platform/com/Bstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Steps back four bytes from the first character, where the count sits. memcpy reads it without
// breaking aliasing rules.
std::uint32_t PrefixOf(BSTR b) {
  std::uint32_t n;
  std::memcpy(&n, reinterpret_cast<const char*>(b) - 4, 4);
  return n;
}

TEST(Bstr, HasAByteCountBeforeAndAZeroCharacterAfter) {
  BSTR b = SysAllocString(u"h\u00E9llo");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PrefixOf(b), 10u);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  EXPECT_EQ(b[5], u'\0');
  SysFreeString(b);

  BSTR inner = SysAllocStringLen(u"a\0b", 3);  // an embedded zero is part of the string
  EXPECT_EQ(SysStringLen(inner), 3u);
  EXPECT_EQ(inner[1], u'\0');
  EXPECT_EQ(inner[2], u'b');
  SysFreeString(inner);

  // Three bytes make one whole character and a half, so the character length rounds down: 3 / 2 =
  // 1. The comparison covers the three data bytes and the two zero bytes that end the string.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  EXPECT_EQ(std::memcmp(odd, "abc\0\0", 5), 0);
  SysFreeString(odd);
}

TEST(Bstr, NullMeansEmptyWhereTheKitSaysSo) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);

  BSTR zeros = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringLen(zeros), 3u);
  // Runs to index 3 inclusive to cover the terminator too.
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(zeros[i], u'\0');
  SysFreeString(zeros);

  BSTR empty = SysAllocString(u"");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
}

TEST(Bstr, ReAllocationMayCopyFromTheOldString) {
  BSTR b = SysAllocString(u"prefix-tail");
  // The source lies inside the string being replaced: "prefix-" is 7 characters, so b + 7 is
  // "tail". Freeing the old string before copying would read freed memory.
  ASSERT_TRUE(SysReAllocString(&b, b + 7));
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"tail");
  ASSERT_TRUE(SysReAllocString(&b, nullptr));
  EXPECT_EQ(b, nullptr);
}

TEST(Bstr, OwnerCopiesMovesAndConverts) {
  kel::Bstr a = kel::Bstr::FromUtf8("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  EXPECT_EQ(a.View(), u"gr\u00FC\u00DF \U0001F600");
  // Five characters of one UTF-16 unit each, the space included, and a surrogate pair for U+1F600:
  // 5 + 2 = 7.
  EXPECT_EQ(a.Length(), 7u);
  kel::Bstr b = a;
  EXPECT_NE(b.get(), a.get());
  EXPECT_EQ(b.View(), a.View());
  EXPECT_EQ(b.Utf8(), "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  kel::Bstr c = std::move(b);
  EXPECT_TRUE(b.IsNull());
  BSTR out = c.Copy();
  EXPECT_EQ(SysStringLen(out), 7u);
  SysFreeString(out);
  EXPECT_EQ(kel::Bstr().Copy(), nullptr);
  kel::Bstr d;
  *d.Put() = SysAllocString(u"x");
  EXPECT_EQ(d.View(), u"x");
  // Ownership goes from d through raw to e, so raw is not freed here.
  BSTR raw = d.Detach();
  EXPECT_TRUE(d.IsNull());
  kel::Bstr e = kel::Bstr::Adopt(raw);
  EXPECT_EQ(e.View(), u"x");
}

}  // namespace
