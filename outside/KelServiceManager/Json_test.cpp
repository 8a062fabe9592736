/*
 * Checks the string writer against the parser, the shape and order of parsed trees, and the
 * refusal of malformed texts.
 */
#include "outside/KelServiceManager/Json.h"

#include <gtest/gtest.h>

namespace kel::errorlog {
namespace {

TEST(Json, StringsSurviveEscapingAndParsing) {
  for (std::string text : {std::string("plain"), std::string("quote \" and \\ back"), std::string("tab\tnew\nline"),
                           std::string("\x01\x1f\x7f", 3), std::string("caf\xc3\xa9 \xe4\xb8\xad"), std::string()}) {
    std::string json;
    AppendJsonString(json, text);
    for (char c : json) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << json;
    auto parsed = ParseJson(json);
    ASSERT_TRUE(parsed) << json;
    EXPECT_EQ(parsed->kind, JsonValue::Kind::String);
    EXPECT_EQ(parsed->text, text);
  }
}

TEST(Json, ParsesNestedDocumentsInOrder) {
  auto v = ParseJson(R"( {"a":1,"b":[true,false,null,-2.5e1],"c":{"d":"\u00e9\ud83d\ude00"},"a":2} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->NumberOf("a"), 1);  // the first of a repeated name
  const JsonValue* b = v->Find("b");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->items.size(), 4u);
  EXPECT_TRUE(b->items[0].boolean);
  EXPECT_EQ(b->items[2].kind, JsonValue::Kind::Null);
  EXPECT_EQ(b->items[3].number, -25);
  EXPECT_EQ(v->Find("c")->TextOf("d"), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->TextOf("missing", "none"), "none");
}

TEST(Json, RejectsWhatIsNotOneWholeDocument) {
  for (const char* bad : {"", "{", "{\"a\":}", "{\"a\":1,}", "[1 2]", "\"open", "{\"a\":1}x", "tru", "01x",
                          "\"ctrl\x01\"", "\"\\q\"", "{'a':1}", "-", "[1,]"}) {
    EXPECT_FALSE(ParseJson(bad)) << bad;
  }
  // The brackets balance, so depth alone can make this fail.
  EXPECT_FALSE(ParseJson(std::string(100, '[') + std::string(100, ']')));  // too deep
}

}  // namespace
}  // namespace kel::errorlog
