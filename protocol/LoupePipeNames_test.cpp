/*
 * Checks the exact text of both pipe names, the length limit of the control name, and that a
 * refused call leaves the caller's string or buffer as it was.
 */
#include "protocol/LoupePipeNames.h"

#include <gtest/gtest.h>

namespace kel::loupe {
namespace {

TEST(LoupePipeNames, BuildsBothNamesServerFirst) {
  std::u16string control;
  ASSERT_EQ(BuildControlPipeName(u".", u"App", &control), S_OK);
  EXPECT_EQ(control, u"\\\\.\\pipe\\KelLoupeCtl_App");
  EXPECT_EQ(BuildDataPipeName(u".", u"App"), u"\\\\.\\pipe\\KelLoupe_App");
  EXPECT_EQ(BuildDataPipeName(u"host", u""), u"\\\\host\\pipe\\KelLoupe_");
}

TEST(LoupePipeNames, ControlNameOf259CharactersFitsAnd260IsRefusedUntouched) {
  // "\\" + server + "\pipe\KelLoupeCtl_" is 2 + 1 + 18 characters before the source name.
  std::u16string fits(259 - 21, u'a');
  std::u16string name;
  ASSERT_EQ(BuildControlPipeName(u".", fits, &name), S_OK);
  EXPECT_EQ(name.size(), 259u);

  std::u16string before = u"unchanged";
  EXPECT_EQ(BuildControlPipeName(u".", fits + u"b", &before), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  EXPECT_EQ(before, u"unchanged");

  char16_t buffer[kPipeNameBufferChars];
  // A marker in the first place: a refused call that wrote even a bare terminator would change it.
  buffer[0] = u'x';
  EXPECT_EQ(FormatControlPipeName(u".", (fits + u"b").c_str(), buffer, kPipeNameBufferChars),
            HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
  EXPECT_EQ(buffer[0], u'x');
  ASSERT_EQ(FormatControlPipeName(u".", fits.c_str(), buffer, kPipeNameBufferChars), S_OK);
  // The string still holds the 259-character name from the first call, so this compares the two
  // forms at the limit.
  EXPECT_EQ(std::u16string(buffer), name);
}

TEST(LoupePipeNames, NullNamesCountAsEmptyAndASmallBufferIsRefused) {
  char16_t buffer[kPipeNameBufferChars];
  ASSERT_EQ(FormatControlPipeName(nullptr, nullptr, buffer, kPipeNameBufferChars), S_OK);
  // Two leading backslashes, an empty server and the prefix's own backslash make three in a row.
  EXPECT_EQ(std::u16string(buffer), u"\\\\\\pipe\\KelLoupeCtl_");
  // The name has 2 + 1 + 18 + 3 = 24 characters and needs 25 places, so here the count refuses it
  // and not the 259-character limit.
  EXPECT_EQ(FormatControlPipeName(u".", u"App", buffer, 10), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(BuildControlPipeName(u".", u"App", nullptr), E_POINTER);
}

}  // namespace
}  // namespace kel::loupe
