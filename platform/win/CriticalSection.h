#pragma once
// Recursive critical sections: the owning thread may enter again, and must leave as often as it entered.
#include <pthread.h>

#include "platform/win/WinTypes.h"

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
// The spin count is accepted and ignored (the mutex adapts by itself); always TRUE.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
// TRUE when entered (including again by the owner), FALSE when another thread owns it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
// Only when no thread owns it or waits for it.
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

namespace kel::win {

// Holds a critical section for a scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  ~CriticalSectionLock() { LeaveCriticalSection(&cs_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};

// Leaves a critical section the caller holds for a scope (a wait that must not hold the lock) and enters it
// again at the end.
class CriticalSectionUnlock {
 public:
  explicit CriticalSectionUnlock(CRITICAL_SECTION& cs) : cs_(cs) { LeaveCriticalSection(&cs_); }
  ~CriticalSectionUnlock() { EnterCriticalSection(&cs_); }
  CriticalSectionUnlock(const CriticalSectionUnlock&) = delete;
  CriticalSectionUnlock& operator=(const CriticalSectionUnlock&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};

// A critical section that initialises and deletes itself, for members of the layer's own classes.
class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&cs_); }
  ~CriticalSection() { DeleteCriticalSection(&cs_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  CRITICAL_SECTION& get() { return cs_; }
  operator CRITICAL_SECTION&() { return cs_; }

 private:
  CRITICAL_SECTION cs_;
};

}  // namespace kel::win
