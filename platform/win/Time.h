#pragma once
// Time: FILETIME (100 ns ticks since 1601-01-01 UTC), SYSTEMTIME, the automation DATE (days since 1899-12-30,
// local time, the fraction being the time of day), tick counts, and the one clock hook tests replace.
#include <functional>

#include "platform/win/WinTypes.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;  // 1 to 12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

using DATE = double;

// "Now", from the clock hook when one is set.
void GetSystemTimeAsFileTime(LPFILETIME now);
void GetSystemTime(LPSYSTEMTIME now);  // UTC
void GetLocalTime(LPSYSTEMTIME now);  // in the process's time zone (TZ)

// Fail with ERROR_INVALID_PARAMETER outside 1601..30827 or on fields out of range (wDayOfWeek is ignored on
// input and computed on output).
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
// These use the time zone offset in force at the instant converted (so a summer date converted in winter
// gets its summer offset). A local time that a clock change skips or repeats maps to one of its candidates.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// DATE: the integer part counts days from 1899-12-30 and the fraction is the time of day; for dates before
// then the fraction still counts forwards, so -1.25 is 1899-12-29 06:00. Milliseconds are kept (rounded to
// the nearest millisecond on the way back). Years 100 to 9999; FALSE outside, or on fields out of range.
INT SystemTimeToVariantTime(LPSYSTEMTIME systemTime, DATE* variantTime);
INT VariantTimeToSystemTime(DATE variantTime, LPSYSTEMTIME systemTime);

// Milliseconds since an arbitrary start, monotonic; the 32-bit one wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

namespace kel::win {

// Replaces "now" (UTC) for GetSystemTime*, GetLocalTime and CurrentDate; an empty function restores the
// system clock. The function may be called from any thread and must not call SetClockForTesting.
void SetClockForTesting(std::function<FILETIME()> now);

// Sets a clock for one scope and restores the system clock afterwards.
class ScopedClockForTesting {
 public:
  explicit ScopedClockForTesting(std::function<FILETIME()> now) { SetClockForTesting(std::move(now)); }
  ~ScopedClockForTesting() { SetClockForTesting({}); }
  ScopedClockForTesting(const ScopedClockForTesting&) = delete;
  ScopedClockForTesting& operator=(const ScopedClockForTesting&) = delete;
};

// Whether a test clock is in force. Files the layer creates are then stamped with its time, so what the kit
// reads back from a new file (GetFileTime) agrees with the clock it compares against.
bool ClockReplacedForTesting();

FILETIME CurrentFileTime();  // UTC now, through the hook
DATE CurrentDate();  // local now as a DATE, through the hook
DATE LocalDate(const FILETIME& utc);  // an instant as a local DATE (0 outside the DATE range)

constexpr ULONGLONG ToTicks(const FILETIME& t) {
  return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
constexpr FILETIME FromTicks(ULONGLONG ticks) {
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace kel::win
