/*
 * Tests the control exchange in two layers: the request bytes alone, then whole SendCommand calls
 * against a pipe that a thread of the same process serves. The serving object answers one
 * connection with a fixed reply and keeps the request for checking. A table pairs raw replies with
 * the result and text they must become, and the remaining tests cover the size limit and pipes
 * that cannot be reached.
 */
#include "protocol/SendCommand.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/PrivateWorld.h"
#include "platform/win/PipeListener.h"

namespace {

using kel::loupe::RequestFormat;

// A control pipe that answers one request with the given raw reply and keeps the request it got.
class OneShotControlPipe {
 public:
  explicit OneShotControlPipe(std::string reply) : reply_(std::move(reply)) {
    // Bound here and not in the thread, so the pipe exists before the test calls SendCommand,
    // which does not wait for one.
    listener_ = kel::win::PipeListener::Bind(u"\\\\.\\pipe\\KelLoupeCtl_App");
    EXPECT_TRUE(listener_.IsOpen());
    thread_ = std::thread([this] {
      DWORD error = 0;
      kel::win::PipeConnection c = listener_.Accept(&error);
      // Twice the 4096 bytes a request may have, so whatever SendCommand agrees to send fits.
      std::vector<char> buffer(8192);
      std::size_t got = 0;
      if (c.Read(buffer.data(), buffer.size(), &got) == 0) request_.assign(buffer.data(), got);
      c.Write(reply_.data(), reply_.size());
    });
  }
  // The thread uses the members, and destroying a std::thread that was not joined ends the
  // program.
  ~OneShotControlPipe() { thread_.join(); }
  // Joining first guarantees that the thread has finished writing request_ before it is read.
  const std::string& Request() {
    thread_.join();
    // An empty thread takes the old one's place, so the destructor or a second call still has
    // something to join.
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  std::string reply_;
  std::string request_;
  kel::win::PipeListener listener_;
  std::thread thread_;
};

TEST(ControlRequest, CarriesNumberColonTextAndAZeroByte) {
  kel::Bstr ping(u"ping");
  std::string request;
  ASSERT_EQ(kel::loupe::FormatControlRequest(RequestFormat::Compact, 7, ping.get(), &request), S_OK);
  // The explicit length keeps the final zero byte in the comparison: six characters and the zero
  // make 7.
  EXPECT_EQ(request, std::string("7:ping\0", 7));
  ASSERT_EQ(kel::loupe::FormatControlRequest(RequestFormat::Spaced, 7, ping.get(), &request), S_OK);
  EXPECT_EQ(request, std::string("7: ping\0", 8));
  ASSERT_EQ(kel::loupe::FormatControlRequest(RequestFormat::Compact, 7, nullptr, &request), S_OK);
  EXPECT_EQ(request, std::string("7:(null)\0", 9));
  kel::Bstr huge(std::u16string(5000, u'x'));
  EXPECT_EQ(kel::loupe::FormatControlRequest(RequestFormat::Compact, 1, huge.get(), &request), E_INVALIDARG);
}

struct ReplyCase {
  std::string reply;
  HRESULT result;
  const char16_t* text;  // null: the reply parameter is left as it was
};

class ControlReply : public ::testing::TestWithParam<ReplyCase> {};

// GoogleTest uses this to print a failing case: the first 40 bytes, with unprintable ones such as
// the embedded zero shown as '?'.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << '"';
  for (char ch : c.reply.substr(0, 40)) *os << (ch >= ' ' && ch <= '~' ? ch : '?');
  *os << '"';
}

TEST_P(ControlReply, BecomesTheResultAndTheText) {
  kel::testing::PrivateWorld world;
  const ReplyCase& c = GetParam();
  OneShotControlPipe pipe(c.reply);
  // An out-parameter: the callee writes a new string without freeing what was there, so keep the old one.
  kel::Bstr untouched(u"untouched");
  BSTR reply = untouched.get();
  kel::Bstr ping(u"ping");
  EXPECT_EQ(kel::loupe::SendCommand(u".", u"App", RequestFormat::Compact, 7, ping.get(), &reply), c.result);
  EXPECT_EQ(std::u16string(reply), c.text ? c.text : u"untouched");
  // The Bstr still owns the old string, so only a pointer that was replaced is freed here.
  if (reply != untouched.get()) SysFreeString(reply);
  EXPECT_EQ(pipe.Request(), std::string("7:ping\0", 7));
}

// The number -2147467259 is 0x80004005, which is E_FAIL. The other rows show that the text keeps a
// second colon, that "x" reads as 0, that replies without a colon leave the parameter alone, that
// text stops at a zero byte, and that leading spaces before the number are skipped.
INSTANTIATE_TEST_SUITE_P(Cases, ControlReply,
                         ::testing::Values(ReplyCase{"0:done", S_OK, u"done"},
                                           ReplyCase{"-2147467259:failed", E_FAIL, u"failed"},
                                           ReplyCase{"1:a:b", S_FALSE, u"a:b"},
                                           ReplyCase{"x:y", S_OK, u"y"},
                                           ReplyCase{"42", S_OK, nullptr},
                                           ReplyCase{"", S_OK, nullptr},
                                           ReplyCase{std::string("3:cut\0here", 10), 3, u"cut"},
                                           ReplyCase{"  -5:spaced", -5, u"spaced"}));

TEST(ControlReply, OfExactly4096BytesIsReadWholeAndLongerFails) {
  kel::testing::PrivateWorld world;
  {
    // Two characters for "0:" and 4094 more fill the 4096 bytes exactly.
    OneShotControlPipe pipe("0:" + std::string(4094, 'r'));
    kel::Bstr reply;
    EXPECT_EQ(kel::loupe::SendCommand(u".", u"App", RequestFormat::Compact, 1, nullptr, reply.Put()), S_OK);
    EXPECT_EQ(reply.Length(), 4094u);
  }
  {
    // One byte more, 4097 in all, fails the exchange, and the reply parameter stays null instead
    // of getting a shortened text.
    OneShotControlPipe pipe("0:" + std::string(4095, 'r'));
    kel::Bstr reply;
    EXPECT_EQ(kel::loupe::SendCommand(u".", u"App", RequestFormat::Compact, 1, nullptr, reply.Put()),
              HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_TRUE(reply.IsNull());
  }
}

// A missing local pipe and an unreachable server give different system errors, and both must come
// through as HRESULTs with no reply string written.
TEST(ControlReply, ASourceThatIsNotRunningFailsAtOnce) {
  kel::testing::PrivateWorld world;
  kel::Bstr reply;
  EXPECT_EQ(kel::loupe::SendCommand(u".", u"Missing", RequestFormat::Compact, 1, nullptr, reply.Put()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(kel::loupe::SendCommand(u"elsewhere", u"App", RequestFormat::Compact, 1, nullptr, reply.Put()),
            HRESULT_FROM_WIN32(ERROR_BAD_NETPATH));
  EXPECT_TRUE(reply.IsNull());
}

}  // namespace
