#pragma once
// Colour by severity in a tool's text output, as a system journal reader colours by priority.
// --color auto (the default) colours only when standard output is a terminal and NO_COLOR is unset or empty;
// always and never do what they say, whatever NO_COLOR holds. JSON and CSV are never coloured.
#include <optional>
#include <string>
#include <string_view>

namespace kel::cli {

enum class ColorMode { Auto, Always, Never };

// "auto", "always", "never"; nullopt for anything else.
std::optional<ColorMode> ParseColorMode(std::string_view text);

// Whether to colour what goes to descriptor fd, reading NO_COLOR now.
bool UseColor(ColorMode mode, int fd);

// The line wrapped in the colour of its severity: 3 and above bold red (errors), 2 yellow (warnings), the rest
// as it is.
std::string ColorBySeverity(std::string line, int severity);

}  // namespace kel::cli
