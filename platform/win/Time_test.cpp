/*
 * Checks the time conversions against hand-picked instants, then checks the clock hook and the
 * tick counter. Most conversion cases run a value forwards, compare it with a known result and
 * convert it back, so an error in either direction shows. Tests that depend on local time first
 * fix the process's TZ, which is shared state, and restore it at scope end. The hook test likewise
 * replaces the clock for one block and then reads the system clock again.
 */
#include "platform/win/Time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace {

// Fields left out mean midnight. wDayOfWeek stays 0 whatever the date, so a value made here is not
// a full match for one the conversions return.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  st.wMilliseconds = ms;
  return st;
}

// Leaves wDayOfWeek out, since St never fills it in; tests that care compare it separately.
void ExpectSame(const SYSTEMTIME& a, const SYSTEMTIME& b, const std::string& what) {
  EXPECT_EQ(a.wYear, b.wYear) << what;
  EXPECT_EQ(a.wMonth, b.wMonth) << what;
  EXPECT_EQ(a.wDay, b.wDay) << what;
  EXPECT_EQ(a.wHour, b.wHour) << what;
  EXPECT_EQ(a.wMinute, b.wMinute) << what;
  EXPECT_EQ(a.wSecond, b.wSecond) << what;
  EXPECT_EQ(a.wMilliseconds, b.wMilliseconds) << what;
}

// Sets TZ for one test and puts the old value back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The text is copied because setenv may invalidate the pointer getenv returned. had_ keeps an
    // unset TZ distinct from an empty one.
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(FileTime, ConvertsToAndFromSystemTime) {
  struct Case {
    SYSTEMTIME st;
    ULONGLONG ticks;
    WORD dayOfWeek;
  };
  // Tick 0 is the first case. 1970-01-01 is 134774 days later, and 134774 * 864000000000 ticks a
  // day gives 116444736000000000. In the last case the 10 ms add 100000 ticks.
  const Case cases[] = {
      {St(1601, 1, 1), 0, 1},
      {St(1970, 1, 1), 116444736000000000ull, 4},
      {St(1999, 12, 31, 23, 59, 59, 999), 125911583999990000ull, 5},
      {St(2000, 2, 29, 12, 34, 56, 789), 125963012967890000ull, 2},
      {St(2020, 5, 6, 7, 8, 9, 10), 132332224890100000ull, 3},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.st.wYear) + "-" + std::to_string(c.st.wMonth);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << what;
    EXPECT_EQ(kel::win::ToTicks(ft), c.ticks) << what;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back)) << what;
    ExpectSame(back, c.st, what);
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << what;
  }
}

TEST(FileTime, RejectsFieldsOutOfRange) {
  // Each entry breaks one rule. 1900-02-29 is refused because a century year is a leap year only
  // when divisible by 400, which is why 2000-02-29 is accepted above.
  const SYSTEMTIME bad[] = {
      St(1600, 12, 31), St(2001, 13, 1), St(2001, 0, 1), St(2001, 2, 29), St(1900, 2, 29),
      St(2001, 4, 31),  St(2001, 1, 0),  St(2001, 1, 1, 24), St(2001, 1, 1, 0, 60), St(2001, 1, 1, 0, 0, 60),
      St(2001, 1, 1, 0, 0, 0, 1000),
  };
  for (const auto& st : bad) {
    FILETIME ft{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The top bit makes this 2^63 ticks, which is negative when read as a signed 64-bit number.
  FILETIME negative{0, 0x80000000u};
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&negative, &st));
}

TEST(FileTime, LocalConversionsUseTheOffsetOfThatInstant) {
  // Five hours behind UTC, with daylight time from the second Sunday of March to the first Sunday
  // of November.
  TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    SYSTEMTIME utc;
    SYSTEMTIME local;
  };
  const Case cases[] = {
      {St(2021, 1, 15, 12), St(2021, 1, 15, 7)},  // standard time, -5
      {St(2021, 7, 1, 12, 0, 0, 250), St(2021, 7, 1, 8, 0, 0, 250)},  // daylight time, -4
      {St(2021, 1, 1, 3), St(2020, 12, 31, 22)},  // across the year
  };
  for (const auto& c : cases) {
    FILETIME utc, local, back;
    ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    SYSTEMTIME st;
    FileTimeToSystemTime(&local, &st);
    ExpectSame(st, c.local, "to local " + std::to_string(c.utc.wMonth));
    // The way back is exact only because no case falls in an hour that a clock change skips or
    // repeats; such a local time has no single UTC answer.
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(kel::win::ToTicks(back), kel::win::ToTicks(utc));
  }
}

TEST(VariantTime, ConvertsDatesIncludingTheNegativeFractionRule) {
  struct Case {
    DATE date;
    SYSTEMTIME st;
  };
  const Case cases[] = {
      {0.0, St(1899, 12, 30)},
      {1.0, St(1899, 12, 31)},
      {2.5, St(1900, 1, 1, 12)},
      {-1.25, St(1899, 12, 29, 6)},  // the fraction counts forwards from the (earlier) day
      {-36371.75, St(1800, 6, 1, 18)},
      {36526.0, St(2000, 1, 1)},
      {45366.0 + (13 * 3600 + 14 * 60 + 15.5) / 86400.0, St(2024, 3, 15, 13, 14, 15, 500)},
      {-657434.0, St(100, 1, 1)},
      {2958465.0, St(9999, 12, 31)},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.date);
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << what;
    ExpectSame(st, c.st, what);
    SYSTEMTIME in = c.st;
    DATE d = 99;
    ASSERT_TRUE(SystemTimeToVariantTime(&in, &d)) << what;
    // 1e-9 of a day is about 0.09 ms, so an error of one millisecond would still fail.
    EXPECT_NEAR(d, c.date, 1e-9) << what;
  }
  // -0.5 is the same instant as 0.5: the sign belongs to the day, not the time of day.
  SYSTEMTIME a, b;
  // Both give 1899-12-30 12:00. That time converts back to a single DATE, so the pair could not
  // both pass the round trip in the table.
  VariantTimeToSystemTime(-0.5, &a);
  VariantTimeToSystemTime(0.5, &b);
  ExpectSame(a, b, "-0.5");
}

TEST(VariantTime, RoundsToTheMillisecondAndCarriesIntoTheNextDay) {
  SYSTEMTIME st;
  // 1e-10 of a day is about 9 microseconds, so the time rounds up to 24:00 and has to become 00:00
  // of the next day.
  ASSERT_TRUE(VariantTimeToSystemTime(1.0 - 1e-10, &st));
  ExpectSame(st, St(1899, 12, 31), "just before midnight, positive");
  // This is about -1.9999999999: day -1 is 1899-12-29, and its fraction rounds up to midnight of
  // the 30th.
  ASSERT_TRUE(VariantTimeToSystemTime(-1.0 - (1.0 - 1e-10), &st));
  ExpectSame(st, St(1899, 12, 30), "just before midnight, negative");
}

TEST(VariantTime, RejectsOutOfRange) {
  SYSTEMTIME st;
  // The first two values lie one day beyond the limits accepted above. NaN compares false with
  // everything, so a plain "below or above" range test would let it through.
  for (DATE d : {-657435.0, 2958466.0, std::nan(""), HUGE_VAL}) EXPECT_FALSE(VariantTimeToSystemTime(d, &st)) << d;
  DATE d;
  for (SYSTEMTIME bad : {St(99, 12, 31), St(10000, 1, 1), St(2001, 2, 29), St(2001, 1, 1, 25)}) {
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d)) << bad.wYear;
  }
}

TEST(ClockHook, EveryNowReadsTheReplacedClock) {
  TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
  const SYSTEMTIME fixedUtc = St(2020, 5, 6, 7, 8, 9, 10);
  FILETIME fixed;
  ASSERT_TRUE(SystemTimeToFileTime(&fixedUtc, &fixed));
  {
    kel::win::ScopedClockForTesting clock([fixed] { return fixed; });
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    EXPECT_EQ(kel::win::ToTicks(ft), kel::win::ToTicks(fixed));
    SYSTEMTIME st;
    GetSystemTime(&st);
    ExpectSame(st, fixedUtc, "system");
    EXPECT_EQ(st.wDayOfWeek, 3);
    GetLocalTime(&st);
    ExpectSame(st, St(2020, 5, 6, 3, 8, 9, 10), "local");  // EDT, -4
    SYSTEMTIME localSt = St(2020, 5, 6, 3, 8, 9, 10);
    DATE expected;
    SystemTimeToVariantTime(&localSt, &expected);
    EXPECT_DOUBLE_EQ(kel::win::CurrentDate(), expected);
  }
  SYSTEMTIME now;
  // Must come after the inner block, whose end removes the hook. It relies on the machine's own
  // clock not being in 2020.
  GetSystemTime(&now);
  EXPECT_NE(now.wYear, 2020);  // the system clock is back
}

TEST(TickCount, NeverGoesBackwards) {
  ULONGLONG last = GetTickCount64();
  for (int i = 0; i < 1000; ++i) {
    const ULONGLONG now = GetTickCount64();
    // Equal readings are normal, as many calls fit in one millisecond.
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
