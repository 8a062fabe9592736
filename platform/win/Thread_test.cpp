/*
 * Checks exit codes, handle signalling, detaching, suspended start and waiting on many threads.
 * All tests but one run GatedBody, which blocks on a Gate until the test sets go, so the test
 * decides when the thread may end. The waits for an end have a limit of 10 seconds, so a thread
 * that hangs fails the test instead of blocking it.
 */
#include "platform/win/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "platform/win/Event.h"
#include "platform/win/Handle.h"
#include "platform/win/LastError.h"
#include "platform/win/Wait.h"
#include "platform/win/WinError.h"

namespace {

// Both events are manual-reset and start unset, so a set made before the other side waits is not
// lost.
struct Gate {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD code = 0;
  DWORD seenId = 0;
  ~Gate() {
    CloseHandle(go);
    CloseHandle(done);
  }
};

DWORD WINAPI GatedBody(LPVOID p) {
  auto* g = static_cast<Gate*>(p);
  g->seenId = GetCurrentThreadId();
  WaitForSingleObject(g->go, INFINITE);
  // Read before done is set, while the gate must still exist.
  const DWORD code = g->code;
  SetEvent(g->done);  // the gate may be gone after this
  return code;
}

TEST(Thread, ExitCodeIsStillActiveUntilTheHandleIsSignalled) {
  Gate g;
  g.code = 0xC0DE;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, &GatedBody, &g, 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);

  SetEvent(g.go);
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 0xC0DEu);
  // The thread wrote seenId before it ended, and the completed wait orders that write before this
  // read.
  EXPECT_EQ(g.seenId, id);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(GetExitCodeThread(h, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Thread, ClosingTheHandleOfARunningThreadDetachesIt) {
  Gate g;
  HANDLE h = CreateThread(nullptr, 0, &GatedBody, &g, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  SetEvent(g.go);
  // With the handle closed, done is the only sign that the thread ran on. Waiting for it also
  // keeps the gate alive for as long as the thread uses it.
  EXPECT_EQ(WaitForSingleObject(g.done, 10000), WAIT_OBJECT_0);
}

unsigned WINAPI CrtBody(void* p) { return *static_cast<unsigned*>(p) * 2; }

TEST(Thread, BeginThreadExAndSuspendedStart) {
  unsigned value = 21, id = 0;
  const std::uintptr_t raw = _beginthreadex(nullptr, 0, &CrtBody, &value, CREATE_SUSPENDED, &id);
  ASSERT_NE(raw, 0u);
  auto h = reinterpret_cast<HANDLE>(raw);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(h), 1u);
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  EXPECT_EQ(code, 42u);
  // The thread has ended but its handle is still open, so this gives a count of 0 and not the
  // failure value.
  EXPECT_EQ(ResumeThread(h), 0u);
  CloseHandle(h);
}

TEST(Thread, WaitingOnSeveralThreadsReportsEachAsItEnds) {
  constexpr int kThreads = 16;
  // Sized once and never grown, because the threads hold pointers to the elements.
  std::vector<Gate> gates(kThreads);
  std::vector<HANDLE> handles;
  // Includes the calling thread, hence 17 distinct identifiers below.
  std::set<DWORD> ids{GetCurrentThreadId()};
  for (int i = 0; i < kThreads; ++i) {
    gates[i].code = static_cast<DWORD>(i);
    DWORD id;
    handles.push_back(CreateThread(nullptr, 0, &GatedBody, &gates[i], 0, &id));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads + 1));  // identifiers are unique
  for (auto& g : gates) SetEvent(g.go);
  std::vector<HANDLE> running = handles;
  while (!running.empty()) {
    const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), FALSE, 10000);
    ASSERT_LT(r, WAIT_OBJECT_0 + running.size());
    // The result indexes the current array. An ended thread stays signalled, so its handle must be
    // removed or it would be reported again.
    running.erase(running.begin() + (r - WAIT_OBJECT_0));
  }
  for (int i = 0; i < kThreads; ++i) {
    DWORD code;
    GetExitCodeThread(handles[i], &code);
    EXPECT_EQ(code, static_cast<DWORD>(i));
    CloseHandle(handles[i]);
  }
}

}  // namespace
