// Cross-thread hand-offs: a semaphore ping-pong and a SendMessage round trip through the layer, beside a bare
// std::condition_variable ping-pong as the yardstick. Each iteration is one round trip between two threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win/Event.h"
#include "platform/win/Handle.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Semaphore.h"
#include "platform/win/Wait.h"
#include "platform/win/Window.h"

namespace {

// Both semaphores start at 0 with a maximum of 1, so each side sleeps until the other releases it.
// The strict alternation means neither count is ever raised while it is still 1.
void BM_SemaphorePingPong(benchmark::State& state) {
  HANDLE ping = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  HANDLE pong = CreateSemaphoreW(nullptr, 0, 1, nullptr);
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load()) break;
      ReleaseSemaphore(pong, 1, nullptr);
    }
  });
  for (auto _ : state) {
    ReleaseSemaphore(ping, 1, nullptr);
    WaitForSingleObject(pong, INFINITE);
  }
  // The flag is set before the last release, so the peer woken by it breaks out instead of
  // answering on pong. Without that release it would stay in its infinite wait and join would
  // never return.
  stop = true;
  ReleaseSemaphore(ping, 1, nullptr);
  peer.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime();

LRESULT CALLBACK EchoProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return msg == WM_USER ? static_cast<LRESULT>(wp) + 1 : DefWindowProcW(hwnd, msg, wp, lp);
}

void BM_SendMessageRoundTrip(benchmark::State& state) {
  // The benchmark library may call this function several times with different iteration counts;
  // the static initialiser registers the class just once per process.
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &EchoProc;
    wc.lpszClassName = u"KelBenchEcho";
    return RegisterClassExW(&wc);
  }();
  (void)atom;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HWND hwnd = nullptr;
  std::thread owner([&] {
    hwnd = CreateWindowExW(0, u"KelBenchEcho", u"", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    // hwnd is a plain variable: it is written before the event is set and read by the other thread
    // only after the wait.
    SetEvent(ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(hwnd);
  });
  WaitForSingleObject(ready, INFINITE);
  WPARAM v = 0;
  // Each reply is the next argument: EchoProc returns wp + 1, so v runs 0, 1, 2 and so on.
  for (auto _ : state) benchmark::DoNotOptimize(v = static_cast<WPARAM>(SendMessageW(hwnd, WM_USER, v, 0)));
  DWORD ownerId = GetWindowThreadProcessId(hwnd, nullptr);
  // WM_QUIT makes GetMessageW return 0, so the owner leaves its loop and destroys the window on
  // the thread that created it.
  PostThreadMessageW(ownerId, WM_QUIT, 0, 0);
  owner.join();
  CloseHandle(ready);
}
BENCHMARK(BM_SendMessageRoundTrip)->UseRealTime();

void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: main's, 1: peer's, 2: stop
  std::thread peer([&] {
    std::unique_lock lock(m);
    for (;;) {
      // The predicate is tested before sleeping, so a turn set before the peer first waits is not
      // lost.
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) break;
      turn = 0;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard lock(m);
    turn = 2;
  }
  cv.notify_all();
  peer.join();
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
