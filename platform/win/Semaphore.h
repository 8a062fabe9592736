#pragma once
// Counting semaphores: a wait takes one from the count; ReleaseSemaphore never raises it past the maximum.
#include "platform/win/internal/Waitable.h"
#include "platform/win/WinTypes.h"

namespace kel::win {

class Semaphore final : public Waitable {
 public:
  Semaphore(LONG initial, LONG maximum) : count_(initial), max_(maximum) {}
  // Adds count (> 0); false, changing nothing, when that would pass the maximum. previous gets the old count.
  bool Post(LONG count, LONG* previous);
  // Takes up to most (> 0) units without waiting; the number taken, 0 when the count is 0.
  LONG TakeUpTo(LONG most);

 private:
  bool IsSignalledLocked(std::uint32_t) const override { return count_ > 0; }
  void AcquireLocked() override { --count_; }

  LONG count_;
  const LONG max_;
};

// For a consumer that would otherwise poll once per unit: takes up to most (> 0) units at once, without
// waiting, and puts the number taken (0 when the count is 0) in *taken. FALSE with ERROR_INVALID_HANDLE for a
// handle that is not an open semaphore, ERROR_INVALID_PARAMETER when most <= 0 or taken is null.
BOOL TakeSemaphoreUnits(HANDLE semaphore, LONG most, LONG* taken);

}  // namespace kel::win

// Fails with ERROR_INVALID_PARAMETER unless 0 <= initial <= maximum and maximum > 0; name as CreateEventW.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount, LPCWSTR name);
// Fails with ERROR_TOO_MANY_POSTS (count and *previous unchanged) when the count would pass the maximum,
// ERROR_INVALID_PARAMETER when releaseCount <= 0.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);
