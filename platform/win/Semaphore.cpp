#include "platform/win/Semaphore.h"

#include "platform/win/Handle.h"
#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace kel::win {

bool Semaphore::Post(LONG count, LONG* previous) {
  // Declared before the guard, so it is destroyed only after the lock is released.
  WakeList wake;
  std::lock_guard g(lock_);
  // Subtracting avoids the overflow that count_ + count could reach; with count_ 3 and max_ 5,
  // posting 3 fails because 3 > 2.
  if (count > max_ - count_) return false;
  if (previous) *previous = count_;
  count_ += count;
  WakeWaitersLocked(wake);
  return true;
}

LONG Semaphore::TakeUpTo(LONG most) {
  std::lock_guard g(lock_);
  // What that many zero-time waits in a row would take: a unit the count holds is owed to no waiter.
  LONG n = count_ < most ? count_ : most;
  count_ -= n;
  return n;
}

BOOL TakeSemaphoreUnits(HANDLE semaphore, LONG most, LONG* taken) {
  auto s = LookupHandleAs<Semaphore>(semaphore);
  if (!s) return FALSE;
  if (most <= 0 || !taken) return Fail(ERROR_INVALID_PARAMETER);
  *taken = s->TakeUpTo(most);
  return TRUE;
}

}  // namespace kel::win

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
  if (name && *name) {
    kel::win::Fail(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    kel::win::Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return kel::win::InsertHandle(kel::win::MakeRef<kel::win::Semaphore>(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  auto s = kel::win::LookupHandleAs<kel::win::Semaphore>(semaphore);
  if (!s) return FALSE;
  if (releaseCount <= 0) return kel::win::Fail(ERROR_INVALID_PARAMETER);
  if (!s->Post(releaseCount, previousCount)) return kel::win::Fail(ERROR_TOO_MANY_POSTS);
  return TRUE;
}
