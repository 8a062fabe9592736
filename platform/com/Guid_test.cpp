/*
 * Checks the GUID text form in both directions against one sample value, including what the parser
 * must refuse and the buffer size StringFromGUID2 asks for.
 */
#include "platform/com/Guid.h"

#include <gtest/gtest.h>

namespace {

// Parsed at compile time, so a malformed literal here would stop the build.
constexpr GUID kSample = kel::MakeGuid("{DABD6004-1998-11D1-B9E5-00805FCD9693}");

TEST(GuidText, RoundTripsInRegistryForm) {
  EXPECT_EQ(kel::GuidToString(kSample), u"{DABD6004-1998-11D1-B9E5-00805FCD9693}");
  EXPECT_EQ(kel::GuidToUtf8(kSample), "{DABD6004-1998-11D1-B9E5-00805FCD9693}");
  GUID parsed{};
  ASSERT_TRUE(kel::GuidFromString(kel::GuidToString(kSample), &parsed));
  EXPECT_EQ(parsed, kSample);
  // Zero fields must still be padded to their full width.
  EXPECT_EQ(kel::GuidToString(GUID_NULL), u"{00000000-0000-0000-0000-000000000000}");
}

// The first three groups become integers, while the last two are stored byte by byte as written:
// B9 lands in Data4[0] and the final 93 in Data4[7].
TEST(GuidText, ParsesEitherCaseAndKeepsTheByteOrder) {
  GUID g{};
  ASSERT_TRUE(kel::GuidFromString(u"{dabd6004-1998-11d1-b9e5-00805fcd9693}", &g));
  EXPECT_EQ(g, kSample);
  EXPECT_EQ(g.Data1, 0xDABD6004u);
  EXPECT_EQ(g.Data2, 0x1998);
  EXPECT_EQ(g.Data3, 0x11D1);
  EXPECT_EQ(g.Data4[0], 0xB9);
  EXPECT_EQ(g.Data4[7], 0x93);
}

// Some of these fail on length alone (36, 37 or 39 characters); the ones with exactly 38 get past
// that and must be caught by the check of each position.
TEST(GuidText, RejectsMalformedText) {
  const char16_t* bad[] = {
      u"",
      u"DABD6004-1998-11D1-B9E5-00805FCD9693",     // no braces
      u"{DABD6004-1998-11D1-B9E5-00805FCD9693",    // no closing brace
      u"{DABD6004-1998-11D1-B9E5-00805FCD96930}",  // one digit too many
      u"{DABD6004-1998-11D1-B9E500805FCD-9693}",   // dash misplaced
      u"{DABD6004x1998-11D1-B9E5-00805FCD9693}",   // other separator
      u"{DABD600G-1998-11D1-B9E5-00805FCD9693}",   // not hexadecimal
      u"{+ABD6004-1998-11D1-B9E5-00805FCD9693}",   // sign
      u" {DABD6004-1998-11D1-B9E5-00805FCD9693}",  // blank
      u"{DABD6004-1998-11D1-B9E5-00805FCD969\uFF13}",  // full-width digit
  };
  for (const char16_t* text : bad) {
    // Starts from a known value so that the check below can tell whether a failed parse wrote to
    // it.
    GUID g = kSample;
    EXPECT_FALSE(kel::GuidFromString(text, &g)) << kel::GuidToUtf8(g);
    EXPECT_EQ(g, kSample);  // untouched
  }
  EXPECT_FALSE(kel::GuidFromString(u"{DABD6004-1998-11D1-B9E5-00805FCD9693}", nullptr));
}

// The count includes the terminator: 38 characters of text need 39, and a count of 38 yields 0
// instead of cut-off text.
TEST(GuidText, StringFromGuid2NeedsRoomForTheTerminator) {
  OLECHAR buffer[39];
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
  EXPECT_EQ(std::u16string(buffer), u"{DABD6004-1998-11D1-B9E5-00805FCD9693}");
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
}

}  // namespace
