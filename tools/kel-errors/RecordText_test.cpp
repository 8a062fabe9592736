/*
 * Feeds hand-written JSON lines to RecordToText and checks the text that comes back: a full
 * record, records whose pid is an unusual number, and lines that are no record. The first two
 * tests search for substrings, so text around them may change, while the last compares the whole
 * output.
 */
#include "tools/kel-errors/RecordText.h"

#include <gtest/gtest.h>

namespace kel::errorlog {
namespace {

TEST(RecordText, ShowsOriginResultEntriesAndProperties) {
  // The strings are raw, so a doubled backslash here is a JSON escape: \\\\.\\pipe in the line is
  // \\.\pipe once parsed.
  std::string line =
      R"({"time":"2024-05-01T12:34:56.1234567Z","pid":4711,"process":"KelLoupeOutOfProcServer",)"
      R"("service":"Software\\Tessaly\\LoupeOutOfProcServer","result":"0x80070002","category":1,)"
      R"("code":"0xC0047000","version":"4.9.1.0","entries":[)"
      R"({"clsid":"{DABD6008-1998-11D1-B9E5-00805FCD9693}","iid":"{00000000-0000-0000-0000-000000000000}",)"
      R"("function":"RunPipeThread","file":"PipeInstance.cpp","line":88,"description":"Open pipe"},)"
      R"({"clsid":"{DABD6005-1998-11D1-B9E5-00805FCD9693}","iid":"{00000000-0000-0000-0000-000000000000}",)"
      R"("function":"Connect","file":"Server.cpp","line":120,"description":"Start the pipe instance"}],)"
      R"("properties":[{"name":"Pipe Name","value":"\\\\.\\pipe\\KelLoupe_App"}]})";
  std::string text = RecordToText(line);
  EXPECT_NE(text.find("2024-05-01T12:34:56.1234567Z  KelLoupeOutOfProcServer[4711]  Software\\Tessaly\\LoupeOutOfProcServer\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  error 0xC0047000, category 1: 0x80070002"), std::string::npos) << text;
  EXPECT_NE(text.find("  at RunPipeThread (PipeInstance.cpp:88): Open pipe\n  at Connect (Server.cpp:120)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Pipe Name = \\\\.\\pipe\\KelLoupe_App\n"), std::string::npos) << text;
}

// A log another program wrote may hold any JSON number where the kit writes an integer.
TEST(RecordText, ShowsNumbersThatAreNoIntegerAsTheyRead) {
  // 1e19 lies above 9223372036854775807, the largest signed 64-bit integer, so it shows as a
  // floating-point number; -9223372036854775808 is the smallest one and still shows digit for
  // digit.
  struct Case {
    const char* pid;
    const char* shown;
  } cases[] = {
      {"4711", "[4711]"},          {"-9223372036854775808", "[-9223372036854775808]"},
      {"1e19", "[1e+19]"},         {"-1e300", "[-1.0000000000000001e+300]"},
      {"1.5", "[1.5]"},            {"123456789012345678901234567890", "[1.2345678901234568e+29]"},
  };
  for (const Case& c : cases) {
    std::string text = RecordToText(std::string(R"({"process":"p","pid":)") + c.pid + "}");
    EXPECT_NE(text.find(std::string("p") + c.shown), std::string::npos) << text;
  }
}

TEST(RecordText, SaysSoForALineThatIsNoRecord) {
  // JSON cut off in the middle; the next case is whole JSON, but its top is an array and not an
  // object.
  EXPECT_EQ(RecordToText("{\"torn\":"), "(not a record: {\"torn\":)\n");
  EXPECT_EQ(RecordToText("[1]"), "(not a record: [1])\n");
}

}  // namespace
}  // namespace kel::errorlog
