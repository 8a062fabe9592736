#include "platform/win/internal/Waitable.h"

#include "platform/win/IdleHook.h"
#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace kel::win {

// A thread's wait state. The futex word says whether the thread is still waiting, asleep, timed out, or which
// target claimed it. Reference-counted because a signaller wakes the futex after releasing the object's lock,
// when the waiting thread may already have returned (and even ended).
class Waiter {
 public:
  static constexpr std::uint32_t kActive = 0;
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr std::uint32_t kTimedOut = 2;
  static constexpr std::uint32_t kFdReady = 3;
  static constexpr std::uint32_t kClaimBase = 4;

  ~Waiter() {
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Sequentially consistent throughout: the claim, the sleep flag and the futex value are one word, and a
  // weaker store before a wake is exactly what lost wake-ups elsewhere.
  bool TryClaim(std::uint32_t index, bool* needWake) {
    std::uint32_t s = state.load();
    while (s == kActive || s == kSleeping) {
      if (state.compare_exchange_weak(s, kClaimBase + index)) {
        *needWake = (s == kSleeping);
        return true;
      }
    }
    return false;
  }

  // A sleeper in ppoll set `polling` before it announced its sleep, so a claimer that saw the sleep sees the
  // flag too and writes the wake descriptor.
  void Wake() {
    if (polling.load()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    } else {
      syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  // Returns the claimed index, or kWaitTimedOut once the deadline (null: none) has passed unclaimed, or
  // kWaitFdReady when fd (>= 0) became readable first.
  std::uint32_t Sleep(const timespec* deadline, int fd = -1);

  std::atomic<std::uint32_t> state{kActive};
  std::atomic<bool> polling{false};
  WaitBlock blocks[kMaxWaitTargets];

 private:
  std::uint32_t SleepPolling(const timespec* deadline, int fd);

  std::atomic<int> refs_{1};
  int wakeFd_ = -1;  // made on the first wait that polls; only this waiter's thread makes it
};

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A short spin before sleeping catches the hand-offs that arrive within a few microseconds (ping-pong between
// two threads) without a futex round trip; longer waits sleep.
constexpr int kSpin = 200;  // about 3 us of pause instructions on the machines measured

// The thread's waiter and whether it has gone: plain values, so a thread-local destructor that runs after
// the waiter's (a bus connection released at exit, say) still reads them safely and its wait fails instead of
// using the freed waiter.
thread_local Waiter* t_waiter = nullptr;
thread_local bool t_waiterGone = false;
struct WaiterRelease {
  bool armed = false;
  ~WaiterRelease() {
    if (t_waiter) t_waiter->Release();
    t_waiter = nullptr;
    t_waiterGone = true;
  }
};
thread_local WaiterRelease t_waiterRelease;

std::atomic<IdleHook> g_idleHook{nullptr};

// Null once the thread's thread-local objects are being destroyed and its waiter has gone.
Waiter* CurrentWaiter() {
  if (!t_waiter && !t_waiterGone) {
    t_waiterRelease.armed = true;  // its first use registers its destructor for this thread
    t_waiter = new Waiter;
  }
  return t_waiter;
}

bool MakeDeadline(DWORD ms, timespec* out) {
  if (ms == INFINITE) return false;
  clock_gettime(CLOCK_MONOTONIC, out);
  out->tv_sec += ms / 1000;
  out->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (out->tv_nsec >= 1000000000L) {
    out->tv_nsec -= 1000000000L;
    ++out->tv_sec;
  }
  return true;
}

bool Passed(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

void SetIdleHook(IdleHook hook) { g_idleHook.store(hook); }

void RunIdleHook() {
  if (IdleHook hook = g_idleHook.load(std::memory_order_acquire)) hook();
}

std::uint32_t Waiter::Sleep(const timespec* deadline, int fd) {
  if (fd >= 0) return SleepPolling(deadline, fd);
  for (int i = 0; i < kSpin; ++i) {
    std::uint32_t s = state.load();
    if (s >= kClaimBase) return s - kClaimBase;
    CpuRelax();
  }
  for (;;) {
    std::uint32_t s = state.load();
    if (s >= kClaimBase) return s - kClaimBase;
    if (s == kActive && !state.compare_exchange_strong(s, kSleeping)) continue;
    if (deadline && Passed(*deadline)) {
      s = kSleeping;
      if (state.compare_exchange_strong(s, kTimedOut)) return kWaitTimedOut;
      continue;
    }
    // Absolute CLOCK_MONOTONIC deadline; EINTR, EAGAIN and spurious wakes all just loop.
    syscall(SYS_futex, &state, FUTEX_WAIT_BITSET_PRIVATE, kSleeping, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
}

std::uint32_t Waiter::SleepPolling(const timespec* deadline, int fd) {
  if (wakeFd_ < 0) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) abort();  // out of descriptors: a wait that cannot be woken must not start
  }
  polling.store(true);
  struct ClearPolling {
    std::atomic<bool>& flag;
    ~ClearPolling() { flag.store(false); }
  } clear{polling};
  for (;;) {
    std::uint32_t s = state.load();
    if (s >= kClaimBase) return s - kClaimBase;
    if (s == kActive && !state.compare_exchange_strong(s, kSleeping)) continue;
    timespec left{};
    if (deadline) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (Passed(*deadline)) {
        s = kSleeping;
        if (state.compare_exchange_strong(s, kTimedOut)) return kWaitTimedOut;
        continue;
      }
      left.tv_sec = deadline->tv_sec - now.tv_sec;
      left.tv_nsec = deadline->tv_nsec - now.tv_nsec;
      if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000L;
        --left.tv_sec;
      }
      if (left.tv_sec < 0) left = {};
    }
    pollfd p[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (ppoll(p, 2, deadline ? &left : nullptr, nullptr) <= 0) continue;
    if (p[0].revents & POLLIN) {
      std::uint64_t drained;
      [[maybe_unused]] auto n = read(wakeFd_, &drained, sizeof drained);
    }
    if (p[1].revents) {
      s = kSleeping;
      if (state.compare_exchange_strong(s, kFdReady)) return kWaitFdReady;
    }
  }
}

WakeList::~WakeList() {
  for (int i = 0; i < count_; ++i) {
    Waiter* w = i < kInline ? inline_[i] : more_[i - kInline];
    w->Wake();
    w->Release();
  }
  std::free(more_);
}

void WakeList::Add(Waiter* w) {
  if (count_ < kInline) {
    inline_[count_++] = w;
    return;
  }
  int extra = count_ - kInline;
  if (extra == moreCap_) {
    moreCap_ = moreCap_ ? moreCap_ * 2 : 16;
    auto* grown = static_cast<Waiter**>(std::realloc(more_, sizeof(Waiter*) * moreCap_));
    if (!grown) {
      // Out of memory: wake it now, under the lock, rather than lose it.
      w->Wake();
      w->Release();
      return;
    }
    more_ = grown;
  }
  more_[extra] = w;
  ++count_;
}

void Waitable::LinkLocked(WaitBlock* b) {
  b->prev = tail_;
  b->next = nullptr;
  if (tail_) tail_->next = b; else head_ = b;
  tail_ = b;
  b->linked = true;
}

void Waitable::UnlinkLocked(WaitBlock* b) {
  if (b->prev) b->prev->next = b->next; else head_ = b->next;
  if (b->next) b->next->prev = b->prev; else tail_ = b->prev;
  b->prev = b->next = nullptr;
  b->linked = false;
}

void Waitable::WakeWaitersLocked(WakeList& wake) {
  for (WaitBlock* b = head_; b;) {
    WaitBlock* next = b->next;
    if (!IsSignalledLocked(b->mask)) {
      b = next;
      continue;
    }
    // Unlink before the claim: once claimed, the winner's thread may reuse the block at once. The waiter
    // is alive until then (it cannot leave the wait while a block of its is linked here), so the reference
    // taken now keeps its futex word valid for the wake after the lock is gone.
    Waiter* w = b->waiter;
    const std::uint32_t index = b->index;
    const bool observe = b->observeOnly;
    w->AddRef();
    UnlinkLocked(b);
    bool needWake = false;
    if (w->TryClaim(index, &needWake)) {
      if (!observe) AcquireLocked();
      if (needWake) {
        wake.Add(w);
        b = next;
        continue;
      }
    }
    w->Release();
    b = next;
  }
}

std::uint32_t WaitAny(std::span<const Waitable::Target> targets, DWORD ms) { return WaitAnyOrFd(targets, ms, -1); }

std::uint32_t WaitAnyOrFd(std::span<const Waitable::Target> targets, DWORD ms, int fd) {
  // Before anything is linked: the hook may take locks, and nothing of this wait is visible to others yet.
  if (ms != 0) RunIdleHook();
  Waiter* w = CurrentWaiter();
  if (!w) {
    Fail(ERROR_INVALID_THREAD_ID);
    return kWaitFailed;
  }
  timespec deadlineStore;
  const timespec* deadline = MakeDeadline(ms, &deadlineStore) ? &deadlineStore : nullptr;

  // No block of this thread is linked anywhere, so nobody else touches the word now.
  w->state.store(Waiter::kActive);
  std::size_t linked = 0;
  std::uint32_t result = kWaitTimedOut;
  for (std::uint32_t i = 0; i < targets.size(); ++i) {
    Waitable* o = targets[i].object;
    std::lock_guard g(o->lock_);
    if (w->state.load() >= Waiter::kClaimBase) break;  // an earlier target has handed over its signal
    if (o->IsSignalledLocked(targets[i].mask)) {
      bool needWake;
      if (w->TryClaim(i, &needWake)) o->AcquireLocked();
      break;
    }
    if (ms == 0) continue;
    WaitBlock& b = w->blocks[i];
    b.waiter = w;
    b.object = o;
    b.index = i;
    b.mask = targets[i].mask;
    b.observeOnly = false;
    o->LinkLocked(&b);
    linked = i + 1;
  }

  std::uint32_t s = w->state.load();
  if (s >= Waiter::kClaimBase) {
    result = s - Waiter::kClaimBase;
  } else if (linked > 0) {
    result = w->Sleep(deadline, fd);
  } else if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) result = kWaitFdReady;
  }

  // The winner's block was unlinked by whoever claimed it; every other one is unlinked here, under its lock.
  for (std::uint32_t j = 0; j < linked; ++j) {
    if (j == result) continue;
    WaitBlock& b = w->blocks[j];
    std::lock_guard g(b.object->lock_);
    if (b.linked) b.object->UnlinkLocked(&b);
  }
  return result;
}

std::uint32_t WaitAll(std::span<const Waitable::Target> targets, DWORD ms) {
  if (ms != 0) RunIdleHook();
  Waiter* w = CurrentWaiter();
  if (!w) {
    Fail(ERROR_INVALID_THREAD_ID);
    return kWaitFailed;
  }
  timespec deadlineStore;
  const timespec* deadline = MakeDeadline(ms, &deadlineStore) ? &deadlineStore : nullptr;

  // Locks are taken in address order so that two wait-all calls over overlapping sets cannot deadlock;
  // signallers only ever hold one object lock.
  std::uint32_t order[kMaxWaitTargets];
  const std::uint32_t n = static_cast<std::uint32_t>(targets.size());
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [&](std::uint32_t a, std::uint32_t b) {
    return std::less<Waitable*>()(targets[a].object, targets[b].object);
  });

  for (;;) {
    for (std::uint32_t k = 0; k < n; ++k) targets[order[k]].object->lock_.lock();
    bool all = true;
    for (std::uint32_t i = 0; i < n && all; ++i) all = targets[i].object->IsSignalledLocked(targets[i].mask);
    const bool give_up = !all && (ms == 0 || (deadline && Passed(*deadline)));
    if (all) {
      for (std::uint32_t i = 0; i < n; ++i) targets[i].object->AcquireLocked();
    } else if (!give_up) {
      // Watch every object; any change wakes this thread to look again.
      w->state.store(Waiter::kActive);
      for (std::uint32_t i = 0; i < n; ++i) {
        WaitBlock& b = w->blocks[i];
        b.waiter = w;
        b.object = targets[i].object;
        b.index = i;
        b.mask = targets[i].mask;
        b.observeOnly = true;
        b.object->LinkLocked(&b);
      }
    }
    for (std::uint32_t k = n; k-- > 0;) targets[order[k]].object->lock_.unlock();
    if (all) return 0;
    if (give_up) return kWaitTimedOut;

    const std::uint32_t r = w->Sleep(deadline);
    for (std::uint32_t i = 0; i < n; ++i) {
      WaitBlock& b = w->blocks[i];
      if (i == r) continue;
      std::lock_guard g(b.object->lock_);
      if (b.linked) b.object->UnlinkLocked(&b);
    }
    if (r == kWaitTimedOut) return kWaitTimedOut;
  }
}

}  // namespace kel::win
