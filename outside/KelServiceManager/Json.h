#pragma once
// The little JSON the error log needs: writing strings, and a strict parser for reading lines back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::errorlog {

// Appends text (UTF-8) as a quoted JSON string: quote, backslash and control characters escaped.
void AppendJsonString(std::string& out, std::string_view text);

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // String: the unescaped UTF-8 text
  std::vector<JsonValue> items;  // Array
  std::vector<JsonMember> members;  // Object, in the order written

  // The first member of that name, or null when absent or not an object.
  const JsonValue* Find(std::string_view key) const;
  // The member's text when it is a string, else fallback.
  std::string TextOf(std::string_view key, std::string_view fallback = {}) const;
  // The member's value when it is a number, else fallback.
  double NumberOf(std::string_view key, double fallback = 0) const;
};

// A named member of an object. Declared apart so that JsonValue holds only vectors of types it does not need
// complete, which every standard library accepts.
struct JsonMember {
  std::string name;
  JsonValue value;
};

// Parses one complete JSON text (surrounding white space allowed); nullopt on any syntax error or on
// nesting deeper than 64 levels.
std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace kel::errorlog
