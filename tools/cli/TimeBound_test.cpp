/*
 * Checks the accepted forms against dates built by At, the refused ones with their exact message,
 * and the way from an instant to a local date and back. The moment that counts as now is passed
 * in, so the results do not depend on the clock of the machine.
 */
#include "tools/cli/TimeBound.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kel::cli {
namespace {

DATE At(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
  SYSTEMTIME st{};
  st.wYear = year, st.wMonth = month, st.wDay = day, st.wHour = hour, st.wMinute = minute, st.wSecond = second;
  DATE d = 0;
  SystemTimeToVariantTime(&st, &d);
  return d;
}

TEST(TimeBound, ReadsTheJournalsForms) {
  // The odd second shows that spans keep the time of day: "-10min" gives 18:12:01, not 18:12:00.
  const DATE now = At(2027, 1, 4, 18, 22, 1);
  struct Case {
    const char* text;
    DATE date;
  } cases[] = {
      {"2027-01-03 07:05", At(2027, 1, 3, 7, 5)},     {"2027-01-03 07:05:09", At(2027, 1, 3, 7, 5, 9)},
      {"2027-01-03T07:05:09", At(2027, 1, 3, 7, 5, 9)}, {"2027-01-03", At(2027, 1, 3)},
      {"09:30", At(2027, 1, 4, 9, 30)},                 {"09:30:15", At(2027, 1, 4, 9, 30, 15)},
      {"now", now},                                     {"today", At(2027, 1, 4)},
      {"yesterday", At(2027, 1, 3)},                    {"tomorrow", At(2027, 1, 5)},
      {"-10min", At(2027, 1, 4, 18, 12, 1)},            {"-2h", At(2027, 1, 4, 16, 22, 1)},
      {"-30s", At(2027, 1, 4, 18, 21, 31)},             {"-1d", At(2027, 1, 3, 18, 22, 1)},
      {"+5m", At(2027, 1, 4, 18, 27, 1)},               {"-1.5hours", At(2027, 1, 4, 16, 52, 1)},
  };
  for (const Case& c : cases) {
    std::string why;
    auto d = ParseTimeBound(c.text, now, &why);
    ASSERT_TRUE(d) << c.text << ": " << why;
    // Spans are fractions of a day in floating point and need not match to the last bit; half a
    // second still tells neighbouring seconds apart.
    EXPECT_NEAR(*d, c.date, 0.5 / 86400) << c.text;
  }
}

TEST(TimeBound, RefusesWhatIsNoTime) {
  for (const char* text : {"", "soon", "-10", "-10parsecs", "2027-1-4", "2027-01-04 7:05", "2027-13-01",
                           "24:00", "09:60", "2027-01-04 09:30 extra", "-nanmin"}) {
    std::string why;
    EXPECT_FALSE(ParseTimeBound(text, At(2027, 1, 4), &why)) << text;
    EXPECT_EQ(why, "'" + std::string(text) + "' is not a time: YYYY-MM-DD [HH:MM[:SS]], HH:MM[:SS], now, today, "
                                             "yesterday, tomorrow or -10min, -2h");
  }
}

}  // namespace
TEST(UnixMicroseconds, TheLocalDateOfAnInstantIsThatInstant) {
  // FILETIME ticks are 100 ns, hence the factor 10, and count from 1601, hence the offset added.
  const FILETIME instant = win::FromTicks(1767550000123000ULL * 10 + 116444736000000000ULL);
  std::optional<std::uint64_t> usec = UnixMicroseconds(win::LocalDate(instant));
  ASSERT_TRUE(usec);
  EXPECT_NEAR(static_cast<double>(*usec), 1767550000123000.0, 1000.0);  // a date keeps milliseconds
  // Automation dates begin at day -657434, the year 100, so this one is out of range.
  EXPECT_FALSE(UnixMicroseconds(-700000.0));
}

}  // namespace kel::cli
