/*
 * Pins the text that HResult.h yields for result codes: a table checks symbolic names, then exact
 * strings check the messages and the one-line description combining code, name and message.
 */
#include "platform/com/HResult.h"

#include <gtest/gtest.h>

namespace {

TEST(HResultText, NamesKnownCodesAndSystemErrors) {
  struct Case {
    HRESULT hr;
    const char* name;
  } cases[] = {
      {S_OK, "S_OK"},
      {E_INVALIDARG, "E_INVALIDARG"},  // a COM name wins over the system error it is built from
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION"},
      {MK_S_REDUCED_TO_SELF, "MK_S_REDUCED_TO_SELF"},
      {RPC_E_TOO_LATE, "RPC_E_TOO_LATE"},
      {STG_E_READFAULT, "STG_E_READFAULT"},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "ERROR_FILE_NOT_FOUND"},
      {HRESULT_FROM_WIN32(ERROR_PIPE_BUSY), "ERROR_PIPE_BUSY"},
      {HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), "ERROR_INVALID_WINDOW_HANDLE"},
      {HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING), "ERROR_SERVICE_ALREADY_RUNNING"},  // a bus name taken
      {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), "RPC_S_SERVER_UNAVAILABLE"},
      {KEL_HR(0x80001234), ""},
      {HRESULT_FROM_WIN32(9999), ""},
  };
  // An unnamed code must yield an empty string, not null, since EXPECT_STREQ tells the two apart.
  for (const Case& c : cases) EXPECT_STREQ(kel::HResultName(c.hr), c.name) << std::hex << c.hr;
}

TEST(HResultText, MessagesAreNeverEmpty) {
  EXPECT_EQ(kel::HResultMessage(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)), "The file was not found.");
  // The macro packs 9999 into 0x8007270F; the message gives the low word back in decimal.
  EXPECT_EQ(kel::HResultMessage(HRESULT_FROM_WIN32(9999)), "System error 9999.");
  // Facility 4 rather than 7, so this is no wrapped system error and the whole code appears in
  // hex.
  EXPECT_EQ(kel::HResultMessage(KEL_HR(0xC0047002)), "Error 0xC0047002.");
  EXPECT_EQ(kel::DescribeHResult(E_POINTER), "0x80004003 E_POINTER: A required pointer was null.");
  // Without a name, the space before it goes too, leaving the colon right after the code.
  EXPECT_EQ(kel::DescribeHResult(KEL_HR(0x80001234)), "0x80001234: Error 0x80001234.");
}

}  // namespace
