#pragma once
// One line of loupe-source's standard input: optional "sev=", "cat=", "code=" prefixes (any order, each a
// 16-bit signed decimal number, separated by blanks), then the description.
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace kel::tools {

struct SourceLine {
  SHORT severity = 0;
  SHORT category = 0;
  SHORT code = 0;
  std::string description;  // UTF-8, the rest of the line after the prefixes
};

// nullopt with *why when a prefix has no valid number ("sev=high"): such a line is a typing mistake, not a
// description.
std::optional<SourceLine> ParseSourceLine(std::string_view line, std::string* why);

}  // namespace kel::tools
