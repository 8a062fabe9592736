/*
 * Takes known prefixes off the front of a line one at a time, storing each number in its field,
 * until the text no longer starts with one. What is left is the description, so a prefix further
 * inside the text stays part of it. A repeated prefix overwrites the earlier value.
 */
#include "tools/loupe-source/SourceLine.h"

#include <charconv>

namespace kel::tools {

std::optional<SourceLine> ParseSourceLine(std::string_view line, std::string* why) {
  SourceLine result;
  for (;;) {
    std::size_t start = line.find_first_not_of(' ');
    line = start == std::string_view::npos ? std::string_view() : line.substr(start);
    SHORT* target = nullptr;
    std::size_t prefix = 0;
    for (auto [name, field] : {std::pair{std::string_view("sev="), &result.severity},
                               std::pair{std::string_view("cat="), &result.category},
                               std::pair{std::string_view("code="), &result.code}}) {
      if (line.starts_with(name)) {
        target = field;
        prefix = name.size();
      }
    }
    if (!target) break;
    std::size_t end = line.find(' ');
    std::string_view token = line.substr(0, end);
    std::string_view number = token.substr(prefix);
    int value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The number is read as an int first, so 40000 parses and is then refused by the range. The
    // ptr test refuses digits with a tail, as in "1x".
    if (number.empty() || ec != std::errc() || ptr != number.data() + number.size() || value < -32768 ||
        value > 32767) {
      *why = "'" + std::string(token) + "' needs a 16-bit number";
      return std::nullopt;
    }
    *target = static_cast<SHORT>(value);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  // Leading blanks are gone by now, but inner and trailing ones are kept.
  result.description = std::string(line);
  return result;
}

}  // namespace kel::tools
