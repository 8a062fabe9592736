#pragma once
// The wait core. Every object a thread can block on (event, semaphore, thread, message queue, a pending
// SendMessage) is a Waitable. A waiting thread links one WaitBlock per object into that object's list and
// sleeps on a futex word of its own; a signalling object hands its signal straight to the first waiter that
// can take it (one atomic claim per waiter decides which object wins), so nothing is consumed twice, nothing
// is lost on a time-out, and no global lock or condition variable is involved.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "platform/win/internal/KernelObject.h"
#include "platform/win/WinTypes.h"

namespace kel::win {

class Waitable;
class Waiter;

// One object's entry in one thread's wait. Touched only under the object's lock.
struct WaitBlock {
  Waiter* waiter = nullptr;
  Waitable* object = nullptr;
  WaitBlock* prev = nullptr;
  WaitBlock* next = nullptr;
  std::uint32_t index = 0;
  std::uint32_t mask = 0;
  bool observeOnly = false;  // wait-all: wake the waiter, take nothing
  bool linked = false;
};

// Collects the waiters a signal claimed so that they are woken after the object's lock is released.
// Declare it before the lock guard: it wakes in its destructor.
class WakeList {
 public:
  WakeList() = default;
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;
  ~WakeList();
  void Add(Waiter* w);

 private:
  static constexpr int kInline = 8;
  Waiter* inline_[kInline] = {};
  int count_ = 0;
  Waiter** more_ = nullptr;
  int moreCap_ = 0;
};

class Waitable : public KernelObject {
 public:
  // For objects whose signalled state depends on what the waiter asks for (a message queue); 0 otherwise.
  struct Target {
    Waitable* object;
    std::uint32_t mask;
  };

 protected:
  // Both called with lock_ held. IsSignalledLocked says whether a wait with this mask would be satisfied;
  // AcquireLocked takes the signal for the waiter that won (auto-reset, semaphore count).
  virtual bool IsSignalledLocked(std::uint32_t mask) const = 0;
  virtual void AcquireLocked() {}

  // Call with lock_ held after the object may have become signalled: hands the signal to waiters in arrival
  // order while it lasts.
  void WakeWaitersLocked(WakeList& wake);

  mutable std::mutex lock_;

 private:
  friend std::uint32_t WaitAnyOrFd(std::span<const Target> targets, DWORD ms, int fd);
  friend std::uint32_t WaitAll(std::span<const Target> targets, DWORD ms);
  void LinkLocked(WaitBlock* b);
  void UnlinkLocked(WaitBlock* b);

  WaitBlock* head_ = nullptr;
  WaitBlock* tail_ = nullptr;
};

inline constexpr std::uint32_t kWaitTimedOut = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWaitFdReady = 0xFFFFFFFEu;
// The thread is ending and its wait state has been destroyed (a wait from a later thread-local destructor):
// nothing is waited for or taken.
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFDu;
inline constexpr std::size_t kMaxWaitTargets = 65;  // MAXIMUM_WAIT_OBJECTS plus the caller's message queue

// Blocks until one target is signalled (the lowest index among those signalled when the wait starts, else the
// first to be signalled later) and takes that one's signal only. Returns its index, or kWaitTimedOut; from a
// thread whose wait state has gone, kWaitFailed with ERROR_INVALID_THREAD_ID. ms is milliseconds or INFINITE; 0 polls. At most kMaxWaitTargets targets; the caller keeps them alive.
std::uint32_t WaitAny(std::span<const Waitable::Target> targets, DWORD ms);
// The same, and also ends with kWaitFdReady (taking no signal) when fd becomes readable first: the thread then
// sleeps in ppoll on fd and a wake descriptor of its own instead of on its futex word. A message queue waits
// this way for the descriptors attached to it (the bus connection).
std::uint32_t WaitAnyOrFd(std::span<const Waitable::Target> targets, DWORD ms, int fd);

// Blocks until every target is signalled at once and takes all their signals together. Returns 0 or
// kWaitTimedOut (or kWaitFailed, as WaitAny). Distinct objects only.
std::uint32_t WaitAll(std::span<const Waitable::Target> targets, DWORD ms);

// Looks count handles up as waitable objects; false (ERROR_INVALID_HANDLE set) when one is not an open
// waitable handle.
bool LookupWaitables(DWORD count, const HANDLE* handles, Ref<Waitable>* objects);

}  // namespace kel::win
