/*
 * Converts between 64-bit counts of 100 ns ticks, calendar fields and day-count doubles, and
 * supplies the current time. The calendar arithmetic runs through one signed day number relative
 * to 1970-01-01, so each format needs only its own offset from that day. The FILETIME and
 * SYSTEMTIME conversions check pointers and ranges before they call the helpers, which rely on
 * valid fields and non-negative ticks. "Now" comes from CurrentFileTime, which prefers a
 * replacement function over CLOCK_REALTIME; the tick counts read CLOCK_MONOTONIC and ignore the
 * replacement.
 */
#include "platform/win/Time.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kTicksPerMs = 10'000;
constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;  // 1970-01-01 in FILETIME ticks
constexpr std::int64_t kMaxTicks = INT64_MAX;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of its year and needs no special
  // case: 2024-02-29 becomes year 2023, month index 11, day 365.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years, which keeps
  // yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, and 719468 the distance from 0000-03-01
  // to 1970-01-01. For 1970-01-01 itself, era is 4 and doe 135080, so 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, otherwise the last day of a cycle would spill
  // into a year 400: doe 146096 becomes 145999, and 145999 / 365 is 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous March-based year, so they get their year
  // back here.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t kDays1601 = DaysFromCivil(1601, 1, 1);  // relative to 1970, negative
constexpr std::int64_t kDays1899 = DaysFromCivil(1899, 12, 30);
// Ties the calendar code to the epoch constant at compile time: 134774 days lie between 1601-01-01
// and 1970-01-01.
static_assert(-kDays1601 * kMsPerDay * kTicksPerMs == kUnixEpochTicks);

// Rounds towards negative infinity, which instants before an epoch need: one tick before 1970 is
// second -1, where plain division would say 0.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ValidFields(const SYSTEMTIME& st, int minYear, int maxYear) {
  // The month is tested before DaysInMonth is reached, so the table is never indexed out of
  // bounds.
  return st.wYear >= minYear && st.wYear <= maxYear && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

std::int64_t MsOfDay(const SYSTEMTIME& st) {
  return ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * 1000LL + st.wMilliseconds;
}

// days: since 1970-01-01; ms: within the day.
SYSTEMTIME Fields(std::int64_t days, std::int64_t ms) {
  const Civil c = CivilFromDays(days);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(c.year);
  st.wMonth = static_cast<WORD>(c.month);
  st.wDay = static_cast<WORD>(c.day);
  // 1970-01-01 was a Thursday (4), hence days + 4. Below -4 the remainder turns negative, so the
  // second form shifts it back into 0 to 6: day -5 gives 6, a Saturday, and day -11 gives 0.
  st.wDayOfWeek = static_cast<WORD>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
  st.wHour = static_cast<WORD>(ms / 3'600'000);
  st.wMinute = static_cast<WORD>(ms / 60'000 % 60);
  st.wSecond = static_cast<WORD>(ms / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(ms % 1000);
  return st;
}

// The local time zone's offset from UTC, in seconds, at a UTC instant.
std::int64_t LocalOffset(std::int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  tm local{};
  // An instant the C library can't break down is treated as having no offset.
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

std::int64_t SystemFileTimeTicks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kUnixEpochTicks + static_cast<std::int64_t>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

// The hook: a flag read on every call, the function itself behind a mutex (tests only).
std::atomic<bool> g_clockHooked{false};
// The mutex and the function below are allocated once and never destroyed, so they stay usable
// while other statics are torn down at exit.
std::mutex& ClockMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<FILETIME()>& ClockFunction() {
  static auto* f = new std::function<FILETIME()>;
  return *f;
}

bool LocalFromUtc(std::int64_t utc, std::int64_t* local) {
  const std::int64_t off = LocalOffset(FloorDiv(utc - kUnixEpochTicks, kTicksPerSecond)) * kTicksPerSecond;
  // Tests for overflow before adding. A result below 0 is refused too: tick 0 in a zone west of
  // UTC has no local FILETIME.
  if ((off > 0 && utc > kMaxTicks - off) || utc + off < 0) return false;
  *local = utc + off;
  return true;
}

bool UtcFromLocal(std::int64_t local, std::int64_t* utc) {
  // Two steps: the offset at the instant the local clock would show if it were UTC, then the offset at the
  // instant that gives; they differ only near a clock change.
  const std::int64_t asUtc = FloorDiv(local - kUnixEpochTicks, kTicksPerSecond);
  const std::int64_t off1 = LocalOffset(asUtc);
  const std::int64_t off2 = LocalOffset(asUtc - off1);
  std::int64_t off = off2;
  // off2 is kept only if it holds at the instant it yields. With -5 h before and -4 h after a
  // change at 07:00 UTC, local 04:00 gives off1 -5 and off2 -4, and 08:00 UTC confirms -4. The
  // skipped 02:30 gives the same pair, but 06:30 UTC still has -5, so off1 is used.
  if (off2 != off1 && LocalOffset(asUtc - off2) != off2) off = off1;
  const std::int64_t ticks = off * kTicksPerSecond;
  if ((ticks < 0 && local > kMaxTicks + ticks) || local - ticks < 0) return false;
  *utc = local - ticks;
  return true;
}

}  // namespace

void SetClockForTesting(std::function<FILETIME()> now) {
  std::lock_guard g(ClockMutex());
  // Must come before the move below, which leaves the state of now unspecified.
  g_clockHooked.store(static_cast<bool>(now));
  ClockFunction() = std::move(now);
}

bool ClockReplacedForTesting() { return g_clockHooked.load(); }

FILETIME CurrentFileTime() {
  if (g_clockHooked.load()) {
    std::function<FILETIME()> f;
    {
      std::lock_guard g(ClockMutex());
      // Copied under the lock but called after it is released, so a slow clock function holds
      // nobody up. It may also still be running when a replacement is set.
      f = ClockFunction();
    }
    // The hook can be removed between the flag test and the copy; an empty function then falls
    // through to the system clock.
    if (f) return f();
  }
  return FromTicks(static_cast<ULONGLONG>(SystemFileTimeTicks()));
}

DATE CurrentDate() { return LocalDate(CurrentFileTime()); }

DATE LocalDate(const FILETIME& utc) {
  FILETIME local;
  if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
  SYSTEMTIME st;
  // Stays 0 when either conversion below fails, for instance for a year after 9999.
  DATE d = 0;
  if (FileTimeToSystemTime(&local, &st)) SystemTimeToVariantTime(&st, &d);
  return d;
}

}  // namespace kel::win

using namespace kel::win;

void GetSystemTimeAsFileTime(LPFILETIME now) { *now = CurrentFileTime(); }

void GetSystemTime(LPSYSTEMTIME now) {
  const FILETIME ft = CurrentFileTime();
  FileTimeToSystemTime(&ft, now);
}

void GetLocalTime(LPSYSTEMTIME now) {
  const FILETIME utc = CurrentFileTime();
  FILETIME local;
  if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
  FileTimeToSystemTime(&local, now);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime) return Fail(ERROR_INVALID_PARAMETER);
  const ULONGLONG ticks = ToTicks(*fileTime);
  if (ticks > static_cast<ULONGLONG>(kMaxTicks)) return Fail(ERROR_INVALID_PARAMETER);
  // Drops what is below a millisecond: 19'999 ticks become 1 ms.
  const auto ms = static_cast<std::int64_t>(ticks) / kTicksPerMs;
  *systemTime = Fields(ms / kMsPerDay + kDays1601, ms % kMsPerDay);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  if (!systemTime || !fileTime || !ValidFields(*systemTime, 1601, 30827)) return Fail(ERROR_INVALID_PARAMETER);
  const SYSTEMTIME& st = *systemTime;
  // Counted from 1601, so it can't be negative; the year limit of 30827 keeps the product below
  // INT64_MAX.
  const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
  *fileTime = FromTicks(static_cast<ULONGLONG>((days * kMsPerDay + MsOfDay(st)) * kTicksPerMs));
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
  if (!utc || !local) return Fail(ERROR_INVALID_PARAMETER);
  const ULONGLONG ticks = ToTicks(*utc);
  std::int64_t out;
  if (ticks > static_cast<ULONGLONG>(kMaxTicks) || !LocalFromUtc(static_cast<std::int64_t>(ticks), &out)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *local = FromTicks(static_cast<ULONGLONG>(out));
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
  if (!utc || !local) return Fail(ERROR_INVALID_PARAMETER);
  const ULONGLONG ticks = ToTicks(*local);
  std::int64_t out;
  if (ticks > static_cast<ULONGLONG>(kMaxTicks) || !UtcFromLocal(static_cast<std::int64_t>(ticks), &out)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *utc = FromTicks(static_cast<ULONGLONG>(out));
  return TRUE;
}

// Neither pointer may be null.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  const ULONGLONG x = ToTicks(*a), y = ToTicks(*b);
  return x < y ? -1 : x > y ? 1 : 0;
}

INT SystemTimeToVariantTime(LPSYSTEMTIME systemTime, DATE* variantTime) {
  if (!systemTime || !variantTime || !ValidFields(*systemTime, 100, 9999)) return FALSE;
  const SYSTEMTIME& st = *systemTime;
  const auto days = static_cast<double>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1899);
  const double fraction = static_cast<double>(MsOfDay(st)) / static_cast<double>(kMsPerDay);
  *variantTime = days >= 0 ? days + fraction : days - fraction;
  return TRUE;
}

// The range test is written with negated comparisons so that NaN is refused as well.
INT VariantTimeToSystemTime(DATE variantTime, LPSYSTEMTIME systemTime) {
  // 0100-01-01 to the last millisecond of 9999-12-31.
  if (!systemTime || !(variantTime > -657435.0) || !(variantTime < 2958466.0)) return FALSE;
  const double whole = std::trunc(variantTime);
  const double fraction = std::fabs(variantTime - whole);
  const std::int64_t total =
      static_cast<std::int64_t>(whole) * kMsPerDay + std::llround(fraction * static_cast<double>(kMsPerDay));
  // Splitting the total again carries a fraction that rounded up to a full day into the next one.
  // For -2.75 the total is -108'000'000 ms, and rounding down gives day -2 with 64'800'000 ms,
  // 18:00.
  const std::int64_t days = FloorDiv(total, kMsPerDay);
  const std::int64_t ms = total - days * kMsPerDay;
  const SYSTEMTIME st = Fields(days + kDays1899, ms);
  // That carry can push the last instant of 9999 into year 10000.
  if (st.wYear < 100 || st.wYear > 9999) return FALSE;
  *systemTime = st;
  return TRUE;
}

// Unsigned subtraction of two readings stays right across one wrap: 0x10 - 0xFFFFFFF0 is 32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1'000'000u;
}
