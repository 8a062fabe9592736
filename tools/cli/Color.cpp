/*
 * Decides from the mode, the environment and the descriptor whether to colour, and wraps a line in
 * ANSI escape sequences by its severity.
 */
#include "tools/cli/Color.h"

#include <unistd.h>

#include <cstdlib>

namespace kel::cli {

std::optional<ColorMode> ParseColorMode(std::string_view text) {
  if (text == "auto") return ColorMode::Auto;
  if (text == "always") return ColorMode::Always;
  if (text == "never") return ColorMode::Never;
  return std::nullopt;
}

bool UseColor(ColorMode mode, int fd) {
  switch (mode) {
    case ColorMode::Always: return true;
    case ColorMode::Never: return false;
    case ColorMode::Auto: break;
  }
  const char* noColor = std::getenv("NO_COLOR");
  // An empty NO_COLOR gives a pointer to the terminating zero, so the terminal check still
  // decides.
  return !(noColor && *noColor) && ::isatty(fd) == 1;
}

std::string ColorBySeverity(std::string line, int severity) {
  const char* start = severity >= 3 ? "\x1b[1;31m" : severity == 2 ? "\x1b[33m" : nullptr;
  if (!start) return line;
  return start + std::move(line) + "\x1b[0m";
}

}  // namespace kel::cli
