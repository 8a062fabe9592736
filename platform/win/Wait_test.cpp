/*
 * Checks the wait functions on real events, semaphores and threads, first rule by rule and then
 * under load. IsSignalled is itself a wait: a success resets an auto-reset event or takes one
 * semaphore unit, so the order of the checks matters. Owned closes handles at the end of a scope;
 * tests that need a handle closed earlier, or many closed together, keep it raw.
 */
#include "platform/win/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/Event.h"
#include "platform/win/Handle.h"
#include "platform/win/LastError.h"
#include "platform/win/Semaphore.h"
#include "platform/win/WinError.h"

namespace {

// Closes a handle at the end of a scope.
struct Owned {
  HANDLE h;
  explicit Owned(HANDLE v) : h(v) {}
  ~Owned() {
    // A failed creation leaves a null handle, which needs no closing.
    if (h) CloseHandle(h);
  }
  // A copy would close the same handle a second time.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Lets an Owned be passed to the wait functions and placed in HANDLE arrays; ownership stays
  // here.
  operator HANDLE() const { return h; }
};

HANDLE AutoEvent(bool set = false) { return CreateEventW(nullptr, FALSE, set, nullptr); }
HANDLE ManualEvent(bool set = false) { return CreateEventW(nullptr, TRUE, set, nullptr); }

bool IsSignalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

TEST(WaitRules, LowestSignalledIndexWinsAndOnlyItsSignalIsTaken) {
  Owned a(AutoEvent()), b(AutoEvent(true)), c(AutoEvent(true));
  HANDLE hs[] = {a, b, c};
  // b is index 1 and c index 2. The first wait takes only b's signal, the second therefore finds
  // c, and the third finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);  // c was left signalled
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitRules, SemaphoreCountIsTakenOnlyByTheWinner) {
  // Were the losing semaphore charged as well, two waits would bring its count from 2 to 0, and
  // the release below would report 0.
  Owned ev(ManualEvent(true)), sem(CreateSemaphoreW(nullptr, 2, 10, nullptr));
  HANDLE hs[] = {ev, sem};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);  // manual event stays set and wins
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(sem, 1, &previous));
  EXPECT_EQ(previous, 2);  // the waits above took nothing from the semaphore
}

TEST(WaitRules, TakingSemaphoreUnitsAtOnceTakesWhatTheCountHoldsUpToTheMost) {
  Owned sem(CreateSemaphoreW(nullptr, 3, 10, nullptr)), ev(AutoEvent(true));
  LONG taken = -1;
  // Three units taken at most two at a time give 2, then 1, then 0. Finding none is still a
  // success, reported through taken.
  for (LONG expected : {2, 1, 0}) {
    ASSERT_TRUE(kel::win::TakeSemaphoreUnits(sem, 2, &taken));
    EXPECT_EQ(taken, expected);
  }
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(sem, 10, &previous));  // nothing left behind: the whole maximum fits again
  EXPECT_EQ(previous, 0);
  // The amount asked for may exceed the semaphore's maximum; only the 10 units present are taken.
  ASSERT_TRUE(kel::win::TakeSemaphoreUnits(sem, 64, &taken));
  EXPECT_EQ(taken, 10);

  HANDLE closed = CreateSemaphoreW(nullptr, 1, 1, nullptr);
  CloseHandle(closed);
  struct Case {
    HANDLE h;
    LONG most;
    DWORD error;
  } cases[] = {{sem, 0, ERROR_INVALID_PARAMETER}, {ev, 1, ERROR_INVALID_HANDLE}, {closed, 1, ERROR_INVALID_HANDLE}};
  for (const Case& c : cases) {
    // Cleared so that the code read afterwards can't be left over from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(kel::win::TakeSemaphoreUnits(c.h, c.most, &taken));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(IsSignalled(ev));  // a handle of another kind is left as it was
}

TEST(WaitRules, ManualEventReleasesEveryWaiterAndAutoEventOne) {
  // done gets one unit from each thread that has finished waiting, so the test can count them in
  // with a time limit before it joins.
  Owned manual(ManualEvent()), autoEv(AutoEvent()), done(CreateSemaphoreW(nullptr, 0, 100, nullptr));
  constexpr int kWaiters = 8;
  std::atomic<int> woke{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (WaitForSingleObject(manual, INFINITE) == WAIT_OBJECT_0) ++woke;
      ReleaseSemaphore(done, 1, nullptr);
    });
  }
  // Some threads may not be waiting yet. The event stays set, so latecomers pass as well.
  SetEvent(manual);
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_TRUE(IsSignalled(manual));

  // Auto-reset: each SetEvent lets exactly one of several waiters through.
  std::atomic<int> passed{0};
  threads.clear();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (WaitForSingleObject(autoEv, 10000) == WAIT_OBJECT_0) ++passed;
      ReleaseSemaphore(done, 1, nullptr);
    });
  }
  for (int i = 0; i < 4; ++i) {
    SetEvent(autoEv);
    // Waits until one thread is through before the next SetEvent. Setting an event that is still
    // set adds nothing, so two sets in a row could release a single thread and leave another to
    // time out.
    EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 4);
  // Four sets were used up by four passes, with no signal left over.
  EXPECT_FALSE(IsSignalled(autoEv));
}

TEST(WaitRules, TimeOutsReturnWaitTimeoutAndLoseNothing) {
  Owned ev(AutoEvent()), sem(CreateSemaphoreW(nullptr, 0, 1, nullptr));
  HANDLE hs[] = {ev, sem};
  // 0 only polls, while 1 and 20 also cover waits that really block.
  for (DWORD ms : {0u, 1u, 20u}) {
    EXPECT_EQ(WaitForSingleObject(ev, ms), WAIT_TIMEOUT) << ms;
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, ms), WAIT_TIMEOUT) << ms;
  }
  // A wait that timed out must not have left a claim behind that swallows a later signal.
  SetEvent(ev);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitRules, SignalFromAnotherThreadEndsAnInfiniteWait) {
  Owned a(AutoEvent()), b(AutoEvent());
  HANDLE hs[] = {a, b};
  // The event may be set before or after the wait begins; both orders must return index 1.
  std::thread t([&] { SetEvent(b); });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  t.join();
  EXPECT_FALSE(IsSignalled(b));
}

TEST(WaitRules, ClosedAndInvalidHandlesFail) {
  // Closed while signalled, so a wait that still reached the event would succeed and expose
  // itself.
  HANDLE closed = AutoEvent(true);
  CloseHandle(closed);
  Owned good(AutoEvent(true));
  struct Case {
    const char* name;
    std::vector<HANDLE> handles;
  };
  // The valid, signalled handle stands both before and after the closed one, because a failure
  // must not depend on position or take its signal first.
  const Case cases[] = {
      {"closed", {closed}},
      {"null", {nullptr}},
      {"pseudo", {INVALID_HANDLE_VALUE}},
      {"good then closed", {good, closed}},
      {"closed then good", {closed, good}},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), FALSE, 0), WAIT_FAILED)
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.name;
  }
  EXPECT_TRUE(IsSignalled(good));  // the failed waits took nothing
  // With INFINITE, a wait that didn't refuse the handle could block the test for good.
  EXPECT_EQ(WaitForSingleObject(closed, INFINITE), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Each entry is a valid handle and duplicates are allowed without waitAll, so only the count of
  // 65 can cause the failure.
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, good.h);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), FALSE, 0), WAIT_FAILED);
}

TEST(WaitRules, HandleClosedDuringAWaitLeavesTheObjectAlive) {
  HANDLE ev = AutoEvent();
  // A reference of the test's own, which lets it set the event after its only handle is closed.
  auto obj = kel::win::LookupHandleAs<kel::win::Event>(ev);
  std::atomic<DWORD> result{0};
  std::thread t([&] { result = WaitForSingleObject(ev, 10000); });
  // Whether the waiter looked the handle up before or after the close, it must not crash or hang.
  CloseHandle(ev);
  obj->Set();
  t.join();
  // WAIT_OBJECT_0 if the waiter resolved the handle before the close, WAIT_FAILED if after. A
  // time-out would mean that Set didn't reach the waiter.
  EXPECT_TRUE(result == WAIT_OBJECT_0 || result == WAIT_FAILED);
}

// A thread-local object made before the thread's first wait is destroyed after the thread's wait state: a
// wait from its destructor (a connection released at exit that stops a worker) fails instead of using it.
struct WaitsWhenDestroyed {
  HANDLE event = nullptr;
  std::atomic<DWORD>* result = nullptr;
  std::atomic<DWORD>* error = nullptr;
  ~WaitsWhenDestroyed() {
    // Stays null on threads that never fill the object in, whose exit then does nothing here.
    if (!event) return;
    result->store(WaitForSingleObject(event, 1000));
    error->store(GetLastError());
  }
};
thread_local WaitsWhenDestroyed t_waitsWhenDestroyed;

TEST(WaitRules, AWaitFromAThreadLocalDestructorAfterTheWaitStateWentFailsCleanly) {
  Owned set(ManualEvent(true));
  std::atomic<DWORD> result{0}, error{0};
  // join returns after the thread's thread-local destructors have run, so the captured locals
  // outlive their use and the results are final.
  std::thread([&] {
    // The temporary on the right is destroyed at the end of this statement and waits as well; what
    // it stores is overwritten by the destructor at thread exit.
    t_waitsWhenDestroyed = {set, &result, &error};  // made first, so destroyed last
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);  // makes the thread's wait state
  }).join();
  EXPECT_EQ(result.load(), WAIT_FAILED);
  EXPECT_EQ(error.load(), ERROR_INVALID_THREAD_ID);
  EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);  // other threads wait as before
}

TEST(WaitAll, TakesEverySignalTogetherOrNone) {
  Owned a(AutoEvent(true)), b(AutoEvent()), sem(CreateSemaphoreW(nullptr, 1, 5, nullptr));
  HANDLE hs[] = {a, b, sem};
  // b is the one object not signalled, so the whole wait must time out although a and sem are
  // ready.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(IsSignalled(a));  // not consumed by the failed wait-all; consumed by this check
  SetEvent(a);

  std::thread t([&] { SetEvent(b); });
  // Succeeds once b is set, whether that happens before or during the wait. Each object holds a
  // single signal, so the three polls below show that all were taken.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 10000), WAIT_OBJECT_0);
  t.join();
  EXPECT_FALSE(IsSignalled(a));
  EXPECT_FALSE(IsSignalled(b));
  EXPECT_FALSE(IsSignalled(sem));

  HANDLE twice[] = {a, a};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Semaphore, CreationLimits) {
  struct Case {
    LONG initial, maximum;
    bool ok;
  };
  // The maximum must be at least 1 and the initial count between 0 and the maximum, both ends
  // included.
  const Case cases[] = {{0, 1, true}, {3, 3, true}, {-1, 3, false}, {4, 3, false}, {0, 0, false}};
  for (const auto& c : cases) {
    SetLastError(0);
    HANDLE h = CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr);
    EXPECT_EQ(h != nullptr, c.ok) << c.initial << "/" << c.maximum;
    if (h) {
      CloseHandle(h);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
}

TEST(Semaphore, ReleaseBeyondTheMaximumFailsAndChangesNothing) {
  struct Case {
    LONG initial, maximum, release;
    DWORD error;  // 0: succeeds
  };
  // The limit itself is reachable: 1 + 2 fills a maximum of 3, while 1 + 3 is refused whole rather
  // than cut down to fit.
  const Case cases[] = {
      {0, 3, 3, 0}, {1, 3, 2, 0}, {1, 3, 3, ERROR_TOO_MANY_POSTS}, {3, 3, 1, ERROR_TOO_MANY_POSTS},
      {0, 3, 0, ERROR_INVALID_PARAMETER}, {0, 3, -1, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    Owned s(CreateSemaphoreW(nullptr, c.initial, c.maximum, nullptr));
    // A value no count can have, so an unchanged -7 proves that a failed release doesn't write it.
    LONG previous = -7;
    SetLastError(0);
    const BOOL ok = ReleaseSemaphore(s, c.release, &previous);
    EXPECT_EQ(ok != FALSE, c.error == 0) << c.initial << "+" << c.release;
    LONG expectCount = c.initial;
    if (ok) {
      EXPECT_EQ(previous, c.initial);
      expectCount += c.release;
    } else {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(previous, -7);
    }
    // Polls until the semaphore is empty to learn its real count. This uses the count up, so it
    // comes last.
    LONG count = 0;
    while (IsSignalled(s)) ++count;
    EXPECT_EQ(count, expectCount);
  }
}

TEST(Event, NamedEventsAreRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Global\\x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  Owned unnamed(CreateEventW(nullptr, FALSE, FALSE, u""));
  EXPECT_NE(unnamed.h, nullptr);
}

// Producers post to several semaphores while consumers take with short time-outs, so that claims race with
// time-outs all the time: every post must be taken exactly once, by index.
TEST(WaitCoreLoad, EveryPostIsTakenExactlyOnceWhileWaitsTimeOut) {
  constexpr int kSems = 4, kProducers = 4, kConsumers = 8, kPerProducer = 20000;
  std::vector<HANDLE> sems;
  // The maximum lies far above the 80000 posts made in total, so no release can fail for lack of
  // room.
  for (int i = 0; i < kSems; ++i) sems.push_back(CreateSemaphoreW(nullptr, 0, 1 << 30, nullptr));
  std::atomic<long> released[kSems] = {};
  std::atomic<long> taken[kSems] = {};
  std::atomic<long> total{0};
  constexpr long kTotal = long{kProducers} * kPerProducer;

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Each producer gets its own seed and so a repeatable sequence; unsigned arithmetic wraps
      // harmlessly.
      unsigned x = 12345u + p;
      for (int i = 0; i < kPerProducer; ++i) {
        x = x * 1103515245u + 12345u;
        // Uses the upper bits, since the low bits of such a generator repeat after a short period.
        const int s = static_cast<int>((x >> 16) % kSems);
        ++released[s];
        ReleaseSemaphore(sems[s], 1, nullptr);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      const DWORD timeouts[] = {0, 1, 2};
      // Starting at c staggers the time-outs, so that polls and blocking waits overlap among the
      // consumers.
      int k = c;
      // The consumers stop only when as many units were taken as posted, so a lost post shows as a
      // test that never ends.
      while (total.load() < kTotal) {
        const DWORD r = WaitForMultipleObjects(kSems, sems.data(), FALSE, timeouts[k++ % 3]);
        // Indexes 0 to 3 are successes; WAIT_TIMEOUT and WAIT_FAILED both lie above them.
        if (r < WAIT_OBJECT_0 + kSems) {
          ++taken[r - WAIT_OBJECT_0];
          ++total;
        } else {
          // ASSERT_EQ returns from the lambda only, so a failure ends this consumer and not the
          // test.
          ASSERT_EQ(r, WAIT_TIMEOUT);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total.load(), kTotal);
  for (int i = 0; i < kSems; ++i) {
    // The total alone could hide a unit credited to the wrong index; comparing each semaphore
    // reveals it.
    EXPECT_EQ(taken[i].load(), released[i].load()) << i;
    EXPECT_FALSE(IsSignalled(sems[i])) << i;
    CloseHandle(sems[i]);
  }
}

// Many pairs hand a token back and forth through auto-reset events, all at once.
TEST(WaitCoreLoad, ManyPingPongPairsNeverLoseAWakeUp) {
  constexpr int kPairs = 8, kRounds = 5000;
  std::vector<HANDLE> events;
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  for (int p = 0; p < kPairs; ++p) {
    HANDLE ping = AutoEvent(), pong = AutoEvent();
    events.push_back(ping);
    events.push_back(pong);
    // ping and pong are locals of the loop body and must be copied; finished outlives the threads
    // and is shared.
    threads.emplace_back([=, &finished] {
      for (int i = 0; i < kRounds; ++i) {
        // The partners strictly alternate, so neither event is set again before its last signal
        // was taken. No signal can merge with another, and a lost wake-up shows as a 30-second
        // time-out.
        SetEvent(ping);
        ASSERT_EQ(WaitForSingleObject(pong, 30000), WAIT_OBJECT_0);
      }
      ++finished;
    });
    threads.emplace_back([=, &finished] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(WaitForSingleObject(ping, 30000), WAIT_OBJECT_0);
        SetEvent(pong);
      }
      ++finished;
    });
  }
  for (auto& t : threads) t.join();
  // A failed assertion leaves its lambda before the increment, so 16 means that every thread
  // completed its rounds.
  EXPECT_EQ(finished.load(), 2 * kPairs);
  for (HANDLE h : events) CloseHandle(h);
}

}  // namespace
