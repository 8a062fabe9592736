#pragma once
// A call that a test lets block on a thread of its own (a read with nothing to read, a write into a full
// pipe), so that it can end the block from outside and look at how the call returned.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/testing/PrivateWorld.h"
#include "platform/win/Handle.h"

namespace kel::testing {

// The calling thread's id, as /proc/self/task names it.
pid_t ThisThreadId();

// Whether the thread sleeps in a system call, as a blocked read or write does.
bool ThreadSleeps(pid_t tid);

// Starts call on a new thread and returns once that thread sleeps, blocked in it; fails the test
// (ADD_FAILURE) when it does not block by WaitUntil's deadline. The future holds what call returns.
template <class Call>
std::future<std::invoke_result_t<Call&>> StartBlockedCall(Call call) {
  // Shared: on a time-out the thread may not have started yet when this returns.
  auto tid = std::make_shared<std::atomic<pid_t>>(0);
  auto result = std::async(std::launch::async, [tid, call = std::move(call)]() mutable {
    *tid = ThisThreadId();
    return call();
  });
  if (!WaitUntil([&] { return *tid != 0 && ThreadSleeps(*tid); })) ADD_FAILURE() << "the call did not block";
  return result;
}

// Blocks a ReadFile on handle (a pipe end with nothing to read) on its own thread, closes the handle from
// this one, and returns how the read ended: its result and last error. Fails the test when the read does
// not end within 10 seconds (it returns {TRUE, 0} then).
std::pair<BOOL, DWORD> ReadEndedByClose(HANDLE handle);

}  // namespace kel::testing
