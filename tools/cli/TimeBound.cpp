/*
 * Turns the time a user types into a local automation date, and such a date into microseconds
 * since 1970. ParseTimeBound tries the fixed words first, then signed spans, a clock alone, and
 * last a date with an optional clock. Take and Skip eat the front of the view they are given only
 * when they succeed, so the parsers chain them with && and stop at the first mismatch.
 */
#include "tools/cli/TimeBound.h"

#include <charconv>
#include <cmath>

namespace kel::cli {
namespace {

// Reads an unsigned decimal of exactly digits characters from the front of text.
bool Take(std::string_view* text, std::size_t digits, WORD* out) {
  // Checked first because from_chars below is given a range of exactly this many characters.
  if (text->size() < digits) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + digits, v);
  // from_chars stops at the first non-digit, so "1-" read as two digits ends early and is refused;
  // this is why 2027-1-4 fails.
  if (ec != std::errc() || end != text->data() + digits) return false;
  *out = static_cast<WORD>(v);
  text->remove_prefix(digits);
  return true;
}

bool Skip(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

// "HH:MM[:SS]" into st, the whole text.
bool TakeClock(std::string_view text, SYSTEMTIME* st) {
  if (!Take(&text, 2, &st->wHour) || !Skip(&text, ':') || !Take(&text, 2, &st->wMinute)) return false;
  // Once the second colon is taken the seconds are required, so "18:22:" is refused.
  if (Skip(&text, ':') && !Take(&text, 2, &st->wSecond)) return false;
  return text.empty() && st->wHour < 24 && st->wMinute < 60 && st->wSecond < 60;
}

std::optional<DATE> ToDate(SYSTEMTIME st) {
  DATE d = 0;
  if (!SystemTimeToVariantTime(&st, &d)) return std::nullopt;
  return d;
}

// The seconds of a span unit, 0 for an unknown one.
double UnitSeconds(std::string_view unit) {
  static constexpr struct {
    std::string_view name;
    double seconds;
  } kUnits[] = {{"s", 1},     {"sec", 1},      {"second", 1},   {"seconds", 1}, {"m", 60},        {"min", 60},
                {"minute", 60}, {"minutes", 60}, {"h", 3600},    {"hour", 3600}, {"hours", 3600},  {"d", 86400},
                {"day", 86400}, {"days", 86400}};
  for (const auto& u : kUnits) {
    if (u.name == unit) return u.seconds;
  }
  return 0;
}

}  // namespace

std::optional<DATE> ParseTimeBound(std::string_view text, DATE now, std::string* why) {
  // The whole part of a date counts days and the fraction is the time of day, so rounding down
  // gives midnight.
  const double today = std::floor(now);
  auto fail = [&] {
    *why = "'" + std::string(text) +
           "' is not a time: YYYY-MM-DD [HH:MM[:SS]], HH:MM[:SS], now, today, yesterday, tomorrow or -10min, -2h";
    return std::nullopt;
  };
  if (text == "now") return now;
  if (text == "today") return today;
  if (text == "yesterday") return today - 1;
  if (text == "tomorrow") return today + 1;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    double amount = 0;
    // The sign is stepped over because from_chars takes no leading plus; it is applied in the
    // result.
    const char* first = text.data() + 1;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), amount);
    std::string_view unitText(end, static_cast<std::size_t>(text.data() + text.size() - end));
    double unit = ec == std::errc() && end != first ? UnitSeconds(unitText) : 0;
    // "-10" fails for want of a unit, and "-nanmin" because from_chars reads "nan" as a number.
    if (unit == 0 || !std::isfinite(amount)) return fail();
    return now + (text.front() == '-' ? -1 : 1) * amount * unit / 86400;
  }
  SYSTEMTIME st{};
  std::string_view rest = text;
  // TakeClock works on a copy, so rest is still whole for the date form.
  if (TakeClock(rest, &st)) {
    SYSTEMTIME day{};
    VariantTimeToSystemTime(today, &day);
    st.wYear = day.wYear, st.wMonth = day.wMonth, st.wDay = day.wDay;
    if (auto d = ToDate(st)) return d;
    return fail();
  }
  // A failed clock may leave fields behind: "2027-01-04" has already put 20 into wHour.
  st = {};
  if (!Take(&rest, 4, &st.wYear) || !Skip(&rest, '-') || !Take(&rest, 2, &st.wMonth) || !Skip(&rest, '-') ||
      !Take(&rest, 2, &st.wDay))
    return fail();
  if (!rest.empty() && !((Skip(&rest, ' ') || Skip(&rest, 'T')) && TakeClock(rest, &st))) return fail();
  if (auto d = ToDate(st)) return d;
  return fail();
}

std::optional<std::uint64_t> UnixMicroseconds(DATE localTime) {
  SYSTEMTIME st{};
  FILETIME local{}, utc{};
  if (!VariantTimeToSystemTime(localTime, &st) || !SystemTimeToFileTime(&st, &local) ||
      !LocalFileTimeToFileTime(&local, &utc)) {
    return std::nullopt;
  }
  constexpr ULONGLONG kUnixEpochTicks = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
  const ULONGLONG ticks = win::ToTicks(utc);
  // The subtraction is unsigned and would wrap for an earlier instant.
  if (ticks < kUnixEpochTicks) return std::nullopt;
  return (ticks - kUnixEpochTicks) / 10;
}

}  // namespace kel::cli
