/*
 * Runs MillisecondsSetting over unset, empty, valid and malformed values, calling it twice per
 * case to check both the result and what reaches standard error.
 */
#include "platform/win/TimeSetting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/testing/ScopedVariable.h"

namespace {

using kel::testing::ScopedVariable;
using kel::win::MillisecondsSetting;

TEST(TimeSetting, AWholeNumberOfMillisecondsReplacesTheDefaultAnythingElseIsSaidOnce) {
  struct {
    std::optional<std::string> value;
    DWORD expected;
    bool said;
  } cases[] = {
      {std::nullopt, 5000, false}, {"", 5000, false},       {"250", 250, false},  {"0", 0, false},
      {"12x", 5000, true},         {"-1", 5000, true},      {" 7", 5000, true},   {"99999999999", 5000, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A variable per case: what is said is said once per variable.
    const std::string name = "KEL_TEST_SETTING_" + std::to_string(n++) + "_MS";
    ScopedVariable setting(name.c_str(), c.value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MillisecondsSetting(name.c_str(), 5000), c.expected) << c.value.value_or("(unset)");
    // c.value is dereferenced only when said is true, so a case without a value must keep said
    // false.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.said ? name + "=" + *c.value + " is not a number of milliseconds: using 5000\n" : "");
    // A program that reads it on every call does not repeat itself.
    ::testing::internal::CaptureStderr();
    // The second call must still yield the default for a malformed value; only the message is
    // dropped.
    EXPECT_EQ(MillisecondsSetting(name.c_str(), 5000), c.expected);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
