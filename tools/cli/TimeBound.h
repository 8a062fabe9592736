#pragma once
// --since and --until (loupe-tail, loupe-journal): a moment in the forms people know from the system journal's
// reader, as the local automation date the items carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/Time.h"

namespace kel::cli {

// "2027-01-04 18:22[:01]", "2027-01-04" (its midnight), "18:22[:01]" (today), "now", "today",
// "yesterday", "tomorrow", or now less (or more) a span: "-10min", "-2h", "-30s", "-1d", "+5m"
// (units s, sec, m, min, h, hour(s), d, day(s)). now is the local date to count from. nullopt with *why
// for other text.
std::optional<DATE> ParseTimeBound(std::string_view text, DATE now, std::string* why);

// A local automation date as the journal counts time: microseconds since 1970-01-01 UTC; nothing for a date
// before 1970 or out of range.
std::optional<std::uint64_t> UnixMicroseconds(DATE localTime);

}  // namespace kel::cli
