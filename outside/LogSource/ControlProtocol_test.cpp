/*
 * Checks the control exchange from the source's side: request bytes go through ParseControlRequest
 * and replies come out of FormatControlReply. Requests are first written by hand, then produced by
 * the monitors' own FormatControlRequest, so both ends are held to the same format. Refused
 * requests must also leave a reason behind.
 */
#include "outside/LogSource/ControlProtocol.h"

#include <gtest/gtest.h>

#include "platform/com/Bstr.h"
#include "platform/com/HResult.h"
#include "platform/win/Text.h"
#include "protocol/SendCommand.h"

namespace kel::logsource {
namespace {

// Borrows the characters and keeps their full length, zero bytes included, so the string must
// outlive the span.
std::span<const BYTE> Bytes(std::string_view s) { return {reinterpret_cast<const BYTE*>(s.data()), s.size()}; }

TEST(ControlProtocol, ReadsBothFormsTheMonitorsSend) {
  struct Case {
    std::string_view bytes;
    LONG command;
    std::string text;
  };
  using namespace std::string_view_literals;
  // The sv suffix matters: a view made from a plain literal would end at the first zero byte,
  // losing the terminator and "ignored".
  const Case cases[] = {
      {"7:ping\0"sv, 7, "ping"},            // in-process monitor, "%d:%s"
      {"7: ping\0"sv, 7, "ping"},           // out-of-process server, "%d: %s"
      {"7:(null)\0"sv, 7, "(null)"},        // a null text as the formatter writes it
      {"-5:a:b\0"sv, -5, "a:b"},            // only the first colon splits
      {"0:\0"sv, 0, ""},
      {"2147483647:x\0"sv, 2147483647, "x"},
      {"-2147483648:x\0"sv, -2147483648, "x"},
      {"3:  two blanks\0"sv, 3, " two blanks"},
      {"4:no terminator"sv, 4, "no terminator"},
      {"5:cut\0ignored"sv, 5, "cut"},
  };
  for (const Case& c : cases) {
    std::string why;
    auto r = ParseControlRequest(Bytes(c.bytes), &why);
    ASSERT_TRUE(r) << c.bytes << ": " << why;
    EXPECT_EQ(r->command, c.command) << c.bytes;
    EXPECT_EQ(r->text, c.text) << c.bytes;
  }
}

// What either monitor writes arrives whole, blanks at the start of the text included.
TEST(ControlProtocol, ReadsTheTextEitherMonitorWroteWhole) {
  for (auto format : {loupe::RequestFormat::Compact, loupe::RequestFormat::Spaced}) {
    // Leading blanks are the hard case: the parser drops one blank after the colon, so "9: x"
    // reads back as "x", not " x".
    for (std::u16string_view text : {u"x", u" x", u"  x", u" ", u""}) {
      std::string request;
      ASSERT_EQ(loupe::FormatControlRequest(format, 9, Bstr(text).get(), &request), S_OK);
      std::string why;
      auto r = ParseControlRequest(Bytes(request), &why);
      ASSERT_TRUE(r) << request << ": " << why;
      EXPECT_EQ(r->command, 9);
      EXPECT_EQ(r->text, ToUtf8(text)) << request;
    }
  }
}

TEST(ControlProtocol, RefusesMalformedRequestsWithAReason) {
  using namespace std::string_view_literals;
  // The numbers 2147483648 and -2147483649 lie one beyond each end of the 32-bit range.
  for (std::string_view bad : {""sv, "\0"sv, "ping\0"sv, ":x\0"sv, "x:y\0"sv, " 7:x\0"sv, "7 :x\0"sv, "+7:x\0"sv,
                               "-:x\0"sv, "2147483648:x\0"sv, "-2147483649:x\0"sv, "99999999999:x\0"sv}) {
    std::string why;
    EXPECT_FALSE(ParseControlRequest(Bytes(bad), &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(ControlProtocol, FormatsRepliesAndRefusesOverlongOnesWhole) {
  EXPECT_EQ(FormatControlReply(S_OK, "done"), "0:done");
  EXPECT_EQ(FormatControlReply(E_FAIL, "failed"), "-2147467259:failed");
  EXPECT_EQ(FormatControlReply(S_FALSE, "a:b"), "1:a:b");
  // "0:" takes two bytes, so 4093 more make exactly 4095.
  std::string fits(kMaxReplyBytes - 2, 'x');
  EXPECT_EQ(FormatControlReply(S_OK, fits).size(), kMaxReplyBytes);
  std::string reply = FormatControlReply(S_OK, fits + "x");
  // rfind from position 0 tests the prefix only; wording after it may vary.
  EXPECT_EQ(reply.rfind("-2147467259:reply of 4096 bytes exceeds the 4095-byte limit", 0), 0u) << reply;
}

}  // namespace
}  // namespace kel::logsource
