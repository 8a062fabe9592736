/*
 * Parses the options that tools serving a log source share, and turns them into the settings of
 * the source. A tool offers each argument to Take first: No leaves it to the tool's own options,
 * Yes means the value was used too and must be stepped over. Conflict belongs after the last
 * argument, as the options come in any order. SourceOptions leaves out waitReaders, because the
 * tool does that waiting itself.
 */
#include "tools/loupe-source/ServingOptions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kel::tools {
namespace {

constexpr std::string_view kOptions[] = {"--wait-readers", "--max-readers", "--queue", "--overflow"};

// The whole text must be a finite number of 0 or more: "1e3" gives 1000, while "", "5x", "-1" and
// "inf" are refused.
bool ParseNumber(const std::string* text, double* out) {
  if (!text) return false;
  char* end = nullptr;
  *out = std::strtod(text->c_str(), &end);
  return end != text->c_str() && *end == 0 && std::isfinite(*out) && *out >= 0;
}

}  // namespace

const std::span<const std::string_view> ServingOptions::kValueOptions = kOptions;

const char ServingOptions::kUsage[] =
    "  --wait-readers N publish nothing until N readers are connected (at most --max-readers)\n"
    "  --max-readers N  readers served at once (default 16)\n"
    "  --queue N        items queued per reader that does not keep up (default 4096)\n"
    "  --overflow skip  when a reader's queue is full, skip items for it and then tell it\n"
    "                   'Skipped N items' (the default)\n"
    "  --overflow drop  when a reader's queue is full, disconnect it\n";

ServingOptions::Taken ServingOptions::Take(const std::string& arg, const std::string* value, std::string* why) {
  double v = 0;
  if (arg == "--wait-readers") {
    if (!ParseNumber(value, &v)) return *why = "--wait-readers needs a number", Taken::Refused;
    waitReaders = static_cast<std::size_t>(v);
  } else if (arg == "--max-readers") {
    // Tested before the fraction is cut off, so 0.5 is refused and 1.5 becomes 1.
    if (!ParseNumber(value, &v) || v < 1) return *why = "--max-readers needs a number of at least 1", Taken::Refused;
    // Capped while still a double, since converting one too large for an int is undefined.
    maxReaders = static_cast<int>(std::min(v, 1e6));
  } else if (arg == "--queue") {
    if (!ParseNumber(value, &v) || v < 1) return *why = "--queue needs a number of at least 1", Taken::Refused;
    queue = static_cast<std::size_t>(v);
  } else if (arg == "--overflow") {
    if (value && *value == "skip") {
      overflow = logsource::Overflow::SkipItem;
    } else if (value && *value == "drop") {
      overflow = logsource::Overflow::DropReader;
    } else {
      return *why = "--overflow needs skip or drop", Taken::Refused;
    }
  } else {
    return Taken::No;
  }
  return Taken::Yes;
}

std::string ServingOptions::Conflict() const {
  // Equal numbers are fine; 5 awaited with 2 served is not.
  if (waitReaders <= static_cast<std::size_t>(maxReaders)) return std::string();
  return "--wait-readers " + std::to_string(waitReaders) + " can never be reached with --max-readers " +
         std::to_string(maxReaders);
}

logsource::LogSourceOptions ServingOptions::SourceOptions(std::u16string_view name) const {
  logsource::LogSourceOptions options;
  options.source = std::u16string(name);
  options.maxReaders = maxReaders;
  options.readerQueue = queue;
  options.overflow = overflow;
  return options;
}

}  // namespace kel::tools
