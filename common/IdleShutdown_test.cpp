#include "common/IdleShutdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"
#include "platform/win/Time.h"
#include "platform/win/Wait.h"

namespace kel {
namespace {

constexpr DWORD kIdleMs = 100;

// A thread with a message queue that runs until WM_QUIT reaches it and tells when that was.
class QuitReceiver {
 public:
  QuitReceiver() {
    std::promise<DWORD> id;
    auto idFuture = id.get_future();
    thread_ = std::thread([this, id = std::move(id)]() mutable {
      MSG msg;
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
      id.set_value(GetCurrentThreadId());
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      }
      quitAt_.set_value(GetTickCount64());
    });
    threadId_ = idFuture.get();
    quitFuture_ = quitAt_.get_future().share();
  }
  ~QuitReceiver() {
    if (quitFuture_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    }
    thread_.join();
  }
  DWORD ThreadId() const { return threadId_; }
  // When WM_QUIT arrived; 0 when it did not within 10 s.
  ULONGLONG QuitTime() {
    if (quitFuture_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 0;
    return quitFuture_.get();
  }

 private:
  std::promise<ULONGLONG> quitAt_;
  std::shared_future<ULONGLONG> quitFuture_;
  std::thread thread_;
  DWORD threadId_ = 0;
};

// A module at its idle count with a client's lock on top.
struct ClientModule {
  ClientModule() {
    module.Lock();  // the status callback
    module.Lock();  // a client object
  }
  com::Module module;
};

TEST(IdleShutdown, PostsQuitOnceTheIdleTimeHasPassedAfterTheLastClientWent) {
  QuitReceiver main;
  ClientModule m;
  IdleShutdown idle(m.module, main.ThreadId(), kIdleMs);
  ASSERT_EQ(idle.Start(), S_OK);
  ULONGLONG released = GetTickCount64();
  m.module.Unlock();
  ULONGLONG quit = main.QuitTime();
  ASSERT_NE(quit, 0u);
  EXPECT_GE(quit - released, kIdleMs);
}

TEST(IdleShutdown, WaitsForAFirstClientWithoutTimeLimit) {
  // The marker: a second monitor whose client came and went after the first monitor started. When it has
  // posted its quit, the first one would have posted too if it counted from its start.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  com::Module untouched;
  untouched.Lock();
  IdleShutdown waiting(untouched, GetCurrentThreadId(), kIdleMs);
  ASSERT_EQ(waiting.Start(), S_OK);

  QuitReceiver marker;
  ClientModule m;
  IdleShutdown idle(m.module, marker.ThreadId(), kIdleMs);
  ASSERT_EQ(idle.Start(), S_OK);
  m.module.Unlock();
  ASSERT_NE(marker.QuitTime(), 0u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

TEST(IdleShutdown, AClientArrivingWithinTheIdleTimeStartsItAgain) {
  QuitReceiver main;
  ClientModule m;
  IdleShutdown idle(m.module, main.ThreadId(), kIdleMs);
  ASSERT_EQ(idle.Start(), S_OK);
  m.module.Unlock();
  Sleep(kIdleMs / 2);
  // A short-lived client, then one that stays past the idle time: the count is not idle at the time-out.
  m.module.Lock();
  m.module.Unlock();
  m.module.Lock();
  Sleep(3 * kIdleMs);
  ULONGLONG released = GetTickCount64();
  m.module.Unlock();
  ULONGLONG quit = main.QuitTime();
  ASSERT_NE(quit, 0u);
  EXPECT_GE(quit - released, kIdleMs);
}

TEST(IdleShutdown, EndsItsThreadWhenDestroyedWhileWaiting) {
  QuitReceiver main;
  ClientModule m;
  {
    IdleShutdown idle(m.module, main.ThreadId(), kIdleMs);
    ASSERT_EQ(idle.Start(), S_OK);
  }
  m.module.Unlock();  // no observer left to tell
  EXPECT_EQ(m.module.LockCount(), 1);
}

}  // namespace
}  // namespace kel
