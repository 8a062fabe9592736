/*
 * Checks the locking primitives in two ways: step by step, where each result is known in advance,
 * and under load, where a lost update would show as a wrong total. Threads are joined before
 * results are read, so the checks themselves do not race.
 */
#include "platform/win/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/internal/Interlocked.h"

namespace {

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  kel::win::CriticalSection cs;
  EnterCriticalSection(&cs.get());
  EXPECT_TRUE(TryEnterCriticalSection(&cs.get()));  // the owner again
  BOOL other = TRUE;
  // A second thread is needed here, since the owner would simply enter again.
  std::thread([&] { other = TryEnterCriticalSection(&cs.get()); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs.get());
  std::thread([&] { other = TryEnterCriticalSection(&cs.get()); }).join();
  EXPECT_FALSE(other);  // still held once
  LeaveCriticalSection(&cs.get());
  std::thread([&] {
    other = TryEnterCriticalSection(&cs.get());
    // Only the thread that entered may leave, and the section must be free before cs is destroyed.
    if (other) LeaveCriticalSection(&cs.get());
  }).join();
  EXPECT_TRUE(other);
}

TEST(CriticalSection, GuardsAPlainCounterUnderLoad) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long counter = 0;
  constexpr int kThreads = 8, kIterations = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        kel::win::CriticalSectionLock outer(cs);
        // The second lock enters again on the same thread, so each pass also tests recursion.
        // Without mutual exclusion the plain increment would lose counts; the expected total is 8
        // * 50000 = 400000.
        kel::win::CriticalSectionLock inner(cs);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kIterations);
  DeleteCriticalSection(&cs);
}

// Increment and decrement return the new value, while the exchange functions return the old one:
// adding 3 to 9 returns 9 and leaves 12.
TEST(Interlocked, ReturnValuesFollowTheOriginal) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  // The last argument is the value to compare with: 12 is not 7, so the 1 is not stored.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
}

TEST(Interlocked, CountsExactlyUnderLoad) {
  volatile LONG v = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        InterlockedIncrement(&v);
        InterlockedExchangeAdd(&v, 2);
        InterlockedDecrement(&v);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each pass adds 1 and 2 and takes 1 away, a net 2, so the total is 1600000.
  EXPECT_EQ(v, 8 * 100000 * 2);
}

}  // namespace
