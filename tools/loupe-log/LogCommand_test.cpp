/*
 * Checks ParseLogCommand alone, without a logger or a bus: one test reads accepted command lines
 * back field by field, the other runs a table of refused ones and compares the reason. Both go
 * through Parse, which lets a test leave out the reason when it does not look at it.
 */
#include "tools/loupe-log/LogCommand.h"

#include <gtest/gtest.h>

namespace kel::tools {
namespace {

std::optional<LogCommand> Parse(std::vector<std::string> args, std::string* why = nullptr) {
  // ParseLogCommand writes through why without a null check, so it needs a real string even when
  // the test passes none.
  std::string ignored;
  return ParseLogCommand(args, why ? why : &ignored);
}

TEST(LogCommand, ReadsTheThreeMethodsWithTheirArguments) {
  auto message = Parse({"message", "Disk almost full"});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->method, LogMethod::Message);
  EXPECT_EQ(message->text, u"Disk almost full");
  EXPECT_EQ(message->repeat, 1u);
  EXPECT_FALSE(message->rate);

  // --repeat and --rate stand before the method, the only place they are read as options. 12.5 is
  // exact in binary, so the rate can be compared with ==.
  auto param = Parse({"--repeat", "50", "--rate", "12.5", "param", "0xC0047000", "M", "P"});
  ASSERT_TRUE(param);
  EXPECT_EQ(param->method, LogMethod::Param);
  // The code is a signed LONG and negative here, so it is compared as a DWORD.
  EXPECT_EQ(static_cast<DWORD>(param->code), 0xC0047000u);
  EXPECT_EQ(param->text, u"M");
  EXPECT_EQ(param->param, u"P");
  EXPECT_EQ(param->repeat, 50u);
  EXPECT_EQ(param->rate, 12.5);
  // One rule for a code however it is written: its 32 bits.
  for (const char* code : {"4294967295", "-1", "0xFFFFFFFF"}) EXPECT_EQ(Parse({"param", code, "M", ""})->code, -1) << code;
  // 2147483648 is one above the largest LONG and must keep its bits, not be refused.
  EXPECT_EQ(static_cast<DWORD>(Parse({"param", "2147483648", "M", ""})->code), 0x80000000u);

  // The three --param values cover a plain value, an empty one and one that itself contains '=';
  // --code32 is given without its 0x.
  auto item = Parse({"item", "--sev", "2", "--cat", "-7", "--code", "12", "--code32", "80001035", "--function",
                     "CWorker::Step", "--file", "Worker.cpp", "--line", "140", "--param", "Host=alpha", "--param",
                     "Empty=", "--param", "Eq=a=b", "Step failed"});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->method, LogMethod::Item);
  EXPECT_EQ(item->text, u"Step failed");
  const LogItemSpec& s = item->item;
  EXPECT_EQ((std::tuple{s.severity, s.category, s.code, static_cast<DWORD>(s.code32), s.line}),
            (std::tuple<SHORT, SHORT, SHORT, DWORD, LONG>{2, -7, 12, 0x80001035, 140}));
  EXPECT_EQ(s.function, u"CWorker::Step");
  EXPECT_EQ(s.file, u"Worker.cpp");
  EXPECT_EQ(s.parameters, (std::vector<std::pair<std::u16string, std::u16string>>{
                              {u"Host", u"alpha"}, {u"Empty", u""}, {u"Eq", u"a=b"}}));
  EXPECT_EQ(Parse({"item", "plain"})->item.parameters.size(), 0u);
  EXPECT_TRUE(Parse({"--help"})->help);
}

TEST(LogCommand, RefusesWhatCannotBeRunAndSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  // The numeric rows sit just outside the limits: 4294967296 is one above the unsigned range and
  // -2147483649 one below the signed range. "0x-1" covers a sign hidden behind the prefix, and
  // "nan" a rate that no ordinary comparison would reject.
  for (const Case& c : std::vector<Case>{
           {{}, "no method: message, param or item"},
           {{"shout", "x"}, "unknown method shout: message, param or item"},
           {{"message"}, "message takes one TEXT"},
           {{"message", "a", "b"}, "message takes one TEXT"},
           {{"param", "5", "M"}, "param takes CODE TEXT PARAM"},
           {{"param", "five", "M", "P"}, "CODE must be a 32-bit number: five"},
           {{"param", "0x100000000", "M", "P"}, "CODE must be a 32-bit number: 0x100000000"},
           {{"param", "4294967296", "M", "P"}, "CODE must be a 32-bit number: 4294967296"},
           {{"param", "-2147483649", "M", "P"}, "CODE must be a 32-bit number: -2147483649"},
           {{"param", "0x-1", "M", "P"}, "CODE must be a 32-bit number: 0x-1"},
           {{"item"}, "item needs a TEXT"},
           {{"item", "a", "b"}, "item takes one TEXT after its options"},
           {{"item", "--sev", "40000", "x"}, "--sev needs a 16-bit number: 40000"},
           {{"item", "--code32", "xyz", "x"}, "--code32 needs a 32-bit hexadecimal number: xyz"},
           {{"item", "--param", "=v", "x"}, "--param needs NAME=VALUE: =v"},
           {{"item", "--line"}, "--line needs a value"},
           {{"item", "--colour", "red", "x"}, "unknown item option --colour"},
           {{"--repeat", "0", "message", "x"}, "--repeat needs a number above 0"},
           {{"--rate", "-1", "message", "x"}, "--rate needs a number of calls per second above 0"},
           {{"--rate", "nan", "message", "x"}, "--rate needs a number of calls per second above 0"},
           {{"--quiet", "message", "x"}, "unknown option --quiet"},
       }) {
    // A new string for each row, so a reason left by an earlier row cannot make a later one pass.
    std::string why;
    EXPECT_FALSE(Parse(c.args, &why));
    // The whole text is compared, so rewording a message in LogCommand.cpp means changing its row
    // here too.
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
}  // namespace kel::tools
