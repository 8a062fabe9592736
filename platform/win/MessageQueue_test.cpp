/*
 * Tests the message queue, windows, timers and attached sources with real threads. Most bodies run
 * on a fresh thread through OnFreshThread, make a window whose procedure forwards to a Handler,
 * and then either pump the queue themselves or leave it unpumped on purpose. Other threads send,
 * post or write to an eventfd meanwhile. Events, atomics and polls of the queue's descriptor
 * establish that a state has been reached before it is asserted, and plain variables filled by a
 * helper thread are read after joining it. Windows hold a raw pointer to their Handler, so the
 * Handler has to outlive its window.
 */
#include "platform/win/MessageQueue.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/testing/PrivateWorld.h"
#include "platform/win/Event.h"
#include "platform/win/Handle.h"
#include "platform/win/LastError.h"
#include "platform/win/Semaphore.h"
#include "platform/win/Thread.h"
#include "platform/win/Wait.h"
#include "platform/win/WinError.h"
#include "platform/win/Window.h"

namespace {

using Handler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// The test class's procedure hands every message to the Handler given as the creation parameter.
LRESULT CALLBACK TestProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The pointer is stored while WM_NCCREATE is being handled, so the lookup below already finds it
  // and the Handler sees this message too.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  // Both a null pointer and an empty function fall through to the default procedure, which is how
  // MakeWindow(nullptr) yields a window with purely default behaviour.
  auto* h = reinterpret_cast<Handler*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return h && *h ? (*h)(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

constexpr const char16_t* kClass = u"KelQueueTestWindow";

// Creates a message-only window on the calling thread, which becomes its owner. The function-local
// static registers the class once for the process, even when several threads get here together; a
// second registration would fail with ERROR_CLASS_ALREADY_EXISTS. Returns null when creation
// fails, for instance when the handler answers WM_CREATE with -1.
HWND MakeWindow(Handler* handler) {
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TestProc;
    wc.lpszClassName = kClass;
    return RegisterClassExW(&wc);
  }();
  EXPECT_NE(atom, 0);
  return CreateWindowExW(0, kClass, u"test", WS_POPUP, 0, 0, 100, 100, HWND_MESSAGE, nullptr, nullptr, handler);
}

// Each test owns its windows and queue on a fresh thread, so nothing carries over between tests; the thread's
// end also exercises the queue's clean-up.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// Polls with a zero timeout, so it samples the descriptor's state at once and consumes nothing.
// Testing POLLIN as well keeps a lone error or hang-up from counting as readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Runs the thread's message loop until the given message is retrieved (or WM_QUIT).
void PumpUntil(UINT last) {
  MSG msg;
  // Comparing with > 0 ends the loop on 0 (WM_QUIT) and also on -1 (error), which a plain truth
  // test would take for a message. The message waited for is retrieved but not dispatched. With
  // last set to WM_QUIT the loop ends through the 0 result, not through the comparison.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == last) return;
    DispatchMessageW(&msg);
  }
}

// The sender posts its end marker after SendMessageW has returned, so when PumpUntil sees WM_USER
// + 1 the send has been answered from inside GetMessageW. The handler doubles wParam: 21 gives 42,
// and 5 gives 10 in the direct call.
TEST(SendMessage, FromAnotherThreadIsHandledByTheOwnerInsideGetMessage) {
  OnFreshThread([] {
    std::atomic<DWORD> handledOn{0};
    Handler h = [&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_USER) {
        handledOn = GetCurrentThreadId();
        return static_cast<LRESULT>(w * 2);
      }
      return DefWindowProcW(hw, m, w, l);
    };
    HWND hwnd = MakeWindow(&h);
    ASSERT_NE(hwnd, nullptr);
    LRESULT got = 0;
    std::thread sender([&] {
      got = SendMessageW(hwnd, WM_USER, 21, 0);
      PostMessageW(hwnd, WM_USER + 1, 0, 0);
    });
    PumpUntil(WM_USER + 1);
    sender.join();
    EXPECT_EQ(got, 42);
    EXPECT_EQ(handledOn.load(), GetCurrentThreadId());
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 5, 0), 10);  // from the owner: a direct call
    DestroyWindow(hwnd);
  });
}

// Checks that two threads sending to each other do not deadlock. WM_USER goes to b, whose handler
// sends WM_USER + 2 back to a; the thread owning a is blocked in its own SendMessageW and serves
// that call there, returning 7. The handler of b adds 1, so the outer send returns 8.
TEST(SendMessage, OwnerBlockedInItsOwnSendServesTheNestedSend) {
  OnFreshThread([] {
    Handler aHandler = [](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return m == WM_USER + 2 ? 7 : DefWindowProcW(hw, m, w, l);
    };
    HWND a = MakeWindow(&aHandler);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND b = nullptr;
    DWORD bThread = 0;
    std::thread other([&] {
      // B's handler calls back into A's window while A is blocked sending to B.
      Handler bHandler = [&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        return m == WM_USER ? SendMessageW(a, WM_USER + 2, 0, 0) + 1 : DefWindowProcW(hw, m, w, l);
      };
      b = MakeWindow(&bHandler);
      bThread = GetCurrentThreadId();
      // Signalled after b and bThread are written; the main side waits for this event before it
      // reads either.
      SetEvent(ready);
      PumpUntil(WM_QUIT);
      DestroyWindow(b);
    });
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(SendMessageW(b, WM_USER, 0, 0), 8);
    // The other thread's loop gets 0 from GetMessageW for this posted WM_QUIT and ends, after
    // which that thread destroys its own window.
    EXPECT_TRUE(PostThreadMessageW(bThread, WM_QUIT, 0, 0));
    other.join();
    CloseHandle(ready);
    DestroyWindow(a);
  });
}

// A send that is queued but not yet handled has to be released when its window is destroyed,
// otherwise the sender would block for good. The handler must not run for it.
TEST(SendMessage, ReturnsWhenTheWindowIsDestroyedBeforeHandlingIt) {
  OnFreshThread([] {
    std::atomic<int> handled{0};
    Handler h = [&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_USER) ++handled;
      return DefWindowProcW(hw, m, w, l);
    };
    HWND hwnd = MakeWindow(&h);
    const int fd = kel::win::GetQueueEventFd();
    // Starts at a value other than the expected 0, so a send that never stored its result would be
    // noticed.
    LRESULT got = -1;
    DWORD error = 0;
    std::thread sender([&] {
      got = SendMessageW(hwnd, WM_USER, 1, 0);
      error = GetLastError();
    });
    // The owner does not pump; once the send is queued, it destroys the window.
    ASSERT_TRUE(kel::testing::WaitUntil([&] { return Readable(fd); }));
    EXPECT_TRUE(DestroyWindow(hwnd));
    sender.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(handled.load(), 0);
    EXPECT_FALSE(Readable(fd));  // the cancelled send left no work behind
  });
}

// Shared between a test and the thread running OwnerWithoutLoop. That thread fills hwnd and fd
// before it sets ready, and the test reads them after waiting for ready. The struct owns both
// events and has to outlive the thread's use of them; fd belongs to the thread's queue and is not
// closed here.
struct OwnerThread {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HWND hwnd = nullptr;
  int fd = -1;
  ~OwnerThread() {
    CloseHandle(ready);
    CloseHandle(release);
  }
};

// Owns a window and a queue but retrieves no messages, so anything sent to the window stays
// pending. Returning after release ends the thread with the window still alive, leaving its
// removal to the thread's own clean-up.
DWORD WINAPI OwnerWithoutLoop(LPVOID p) {
  auto* o = static_cast<OwnerThread*>(p);
  o->hwnd = MakeWindow(nullptr);
  o->fd = kel::win::GetQueueEventFd();
  SetEvent(o->ready);
  WaitForSingleObject(o->release, INFINITE);  // never pumps
  return 0;
}

// Covers a sender whose target thread ends while the send is pending. The send has to return 0
// with ERROR_INVALID_WINDOW_HANDLE, and afterwards both the window handle and the thread's queue
// are gone.
TEST(SendMessage, ReturnsWhenTheOwnerThreadEndsFirst) {
  OwnerThread o;
  DWORD ownerId = 0;
  HANDLE owner = CreateThread(nullptr, 0, &OwnerWithoutLoop, &o, 0, &ownerId);
  ASSERT_EQ(WaitForSingleObject(o.ready, 10000), WAIT_OBJECT_0);
  LRESULT got = -1;
  DWORD error = 0;
  std::thread sender([&] {
    got = SendMessageW(o.hwnd, WM_USER, 1, 0);
    error = GetLastError();
  });
  // A readable descriptor shows that the send is already queued. Releasing the owner earlier could
  // let it end first, and the send would then fail on a missing window without having waited at
  // all.
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return Readable(o.fd); }));
  SetEvent(o.release);
  ASSERT_EQ(WaitForSingleObject(owner, 10000), WAIT_OBJECT_0);
  sender.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);

  // The thread's window went with it.
  EXPECT_FALSE(IsWindow(o.hwnd));
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(o.hwnd, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostThreadMessageW(ownerId, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  CloseHandle(owner);
}

// Once destroyed, a handle has to be rejected by each call that takes it, even after another
// window has been created and might occupy the same slot.
TEST(Window, DestroyedWindowIsRecognisedEverywhere) {
  OnFreshThread([] {
    HWND hwnd = MakeWindow(nullptr);
    ASSERT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(PostMessageW(hwnd, WM_USER, 0, 0));  // queued, then dropped with the window
    EXPECT_TRUE(DestroyWindow(hwnd));
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    HWND other = MakeWindow(nullptr);  // may reuse the slot; must not revive the old handle
    EXPECT_NE(other, hwnd);
    struct Case {
      const char* what;
      std::function<bool()> call;
    };
    // Each entry yields true if the call seemed to succeed. A result of 0 alone proves little for
    // some of them: SendMessageW can return 0 from a procedure, and SetWindowLongPtrW returns the
    // previous value, which may be 0. The last error checked below settles those cases.
    const Case cases[] = {
        {"IsWindow", [&] { return IsWindow(hwnd) != FALSE; }},
        {"PostMessage", [&] { return PostMessageW(hwnd, WM_USER, 0, 0) != FALSE; }},
        {"SendMessage", [&] { return SendMessageW(hwnd, WM_USER, 0, 0) != 0; }},
        {"DestroyWindow", [&] { return DestroyWindow(hwnd) != FALSE; }},
        {"GetWindowThreadProcessId", [&] { return GetWindowThreadProcessId(hwnd, nullptr) != 0; }},
        {"SetWindowLongPtr", [&] { return SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1) != 0; }},
    };
    for (const auto& c : cases) {
      // Cleared for each case so that an error left by the previous call cannot satisfy the check.
      SetLastError(0);
      EXPECT_FALSE(c.call()) << c.what;
      if (std::string(c.what) != "IsWindow") {
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << c.what;
      }
    }
    // An unknown filter window gives -1, which is distinct from the 0 that stands for WM_QUIT.
    EXPECT_EQ(GetMessageW(&msg, hwnd, 0, 0), -1);
    DestroyWindow(other);
  });
}

// Enumeration is asked for from a different thread than the owner, and has to list windows in
// creation order, drop destroyed ones and stop when the callback says so.
TEST(Window, EnumThreadWindowsListsWhatTheThreadOwnsFromAnyThread) {
  // The callback is a plain function pointer and so cannot capture anything; the output vector
  // travels through LPARAM instead.
  auto collect = [](DWORD thread, std::vector<HWND>* out) {
    return EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM list) {
          reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(out));
  };
  OnFreshThread([&] {
    HWND first = MakeWindow(nullptr);
    HWND second = MakeWindow(nullptr);
    const DWORD owner = GetCurrentThreadId();
    std::vector<HWND> seen;
    OnFreshThread([&] { EXPECT_TRUE(collect(owner, &seen)); });
    EXPECT_EQ(seen, (std::vector<HWND>{first, second}));
    int calls = 0;
    // The callback raises calls to 1 and then tests 1 < 1, so it returns FALSE for the first of
    // the two windows. Enumeration stops there and reports FALSE itself.
    EXPECT_FALSE(EnumThreadWindows(
        owner, [](HWND, LPARAM n) { return ++*reinterpret_cast<int*>(n) < 1 ? TRUE : FALSE; },
        reinterpret_cast<LPARAM>(&calls)));
    EXPECT_EQ(calls, 1);  // stopped by the first FALSE
    DestroyWindow(first);
    seen.clear();
    EXPECT_TRUE(collect(owner, &seen));
    EXPECT_EQ(seen, std::vector<HWND>{second});
    DestroyWindow(second);
  });
  std::vector<HWND> none;
  OnFreshThread([&] {
    // Asking for the id does not give this thread a queue, so the enumeration fails instead of
    // returning an empty list successfully.
    DWORD queueless = GetCurrentThreadId();
    SetLastError(0);
    EXPECT_FALSE(collect(queueless, &none));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  });
  EXPECT_TRUE(none.empty());
}

// Records each message the handler sees over a window's whole life to fix their order, and checks
// that the handle still counts as a window during both destruction messages.
TEST(Window, LifecycleMessagesAndFields) {
  OnFreshThread([] {
    std::vector<UINT> seen;
    std::vector<bool> aliveDuring;
    int createParam = 0;
    Handler h = [&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      seen.push_back(m);
      if (m == WM_DESTROY || m == WM_NCDESTROY) aliveDuring.push_back(IsWindow(hw) != FALSE);
      if (m == WM_CREATE) createParam = 1;
      return DefWindowProcW(hw, m, w, l);
    };
    HWND hwnd = MakeWindow(&h);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(createParam, 1);
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, static_cast<DWORD>(getpid()));
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&h));
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_STYLE), static_cast<LONG_PTR>(WS_POPUP));

    std::thread([&] {
      SetLastError(0);
      EXPECT_FALSE(DestroyWindow(hwnd));  // only the owner may
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }).join();
    // Sent by the owner, so the procedure runs directly and the window is already gone when the
    // call returns.
    EXPECT_EQ(SendMessageW(hwnd, WM_CLOSE, 0, 0), 0);  // the default procedure destroys the window
    EXPECT_FALSE(IsWindow(hwnd));
    const std::vector<UINT> expected = {WM_NCCREATE, WM_CREATE, WM_CLOSE, WM_DESTROY, WM_NCDESTROY};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(aliveDuring, (std::vector<bool>{true, true}));
  });
}

// Three ways to fail: an unknown class name, a class registered twice, and a handler that refuses
// creation.
TEST(Window, CreationFailures) {
  OnFreshThread([] {
    SetLastError(0);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    // Makes sure the class exists even if this test runs alone; without it the duplicate
    // registration below would succeed.
    HWND registered = MakeWindow(nullptr);  // registers the test class
    ASSERT_NE(registered, nullptr);
    DestroyWindow(registered);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TestProc;
    wc.lpszClassName = u"KELQUEUETESTWINDOW";  // same name, other case
    SetLastError(0);
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    // Answering WM_CREATE with -1 vetoes the window, so CreateWindowExW returns null. The check
    // after it asks for some error, not a particular one.
    Handler refuse = [](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return m == WM_CREATE ? -1 : DefWindowProcW(hw, m, w, l);
    };
    EXPECT_EQ(MakeWindow(&refuse), nullptr);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  });
}

// Posts 1, quit, 2 and 3 in that order. The filter removes 3 first, then 1 and 2 follow in posting
// order, and quit comes last although it was requested before 2.
TEST(MessageQueue, PostedMessagesComeInOrderAndQuitLast) {
  OnFreshThread([] {
    HWND hwnd = MakeWindow(nullptr);
    PostMessageW(hwnd, WM_USER + 1, 1, 10);
    PostQuitMessage(5);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 2, 20);
    PostMessageW(hwnd, WM_USER + 3, 3, 30);

    MSG msg;
    // A filter picks a later message first.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 3, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    // This peek passes over the window's message and finds the thread message behind it.
    // PM_NOREMOVE leaves it queued, so it shows up again in the sequence below.
    ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_NOREMOVE));  // thread messages only
    EXPECT_EQ(msg.message, WM_USER + 2);

    struct Expect {
      BOOL result;
      HWND hwnd;
      UINT message;
      WPARAM wParam;
    };
    const Expect order[] = {
        {1, hwnd, WM_USER + 1, 1}, {1, nullptr, WM_USER + 2, 2}, {0, nullptr, WM_QUIT, 5}};
    // The exit code 5 arrives in wParam of WM_QUIT, with result 0. Retrieving it uses it up, so
    // the final peek finds an empty queue.
    for (const auto& e : order) {
      EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), e.result);
      EXPECT_EQ(msg.hwnd, e.hwnd);
      EXPECT_EQ(msg.message, e.message);
      EXPECT_EQ(msg.wParam, e.wParam);
    }
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(hwnd);
  });
}

// Follows the descriptor through a posted message and a quit request. Looking with PM_NOREMOVE
// keeps it readable; taking the last item clears it.
TEST(MessageQueue, DescriptorIsReadableExactlyWhileWorkIsQueued) {
  OnFreshThread([] {
    const int fd = kel::win::GetQueueEventFd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Readable(fd));
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_TRUE(Readable(fd));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(Readable(fd));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(Readable(fd));
    PostQuitMessage(3);
    EXPECT_TRUE(Readable(fd));
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(Readable(fd));
  });
}

// Posting to a thread fails until that thread has a queue. The go event holds the thread back
// before its first message call, so the failing post is certain to come first; hasQueue then
// confirms that the queue exists before the second post.
TEST(MessageQueue, PostThreadMessageNeedsTheThreadsQueue) {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE hasQueue = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> id{0};
  WPARAM received = 0;
  std::thread t([&] {
    id = GetCurrentThreadId();
    WaitForSingleObject(go, INFINITE);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the usual way to get a queue
    SetEvent(hasQueue);
    if (GetMessageW(&msg, nullptr, 0, 0) > 0) received = msg.wParam;
  });
  ASSERT_TRUE(kel::testing::WaitUntil([&] { return id.load() != 0; }));
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 1, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(hasQueue, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(PostThreadMessageW(id, WM_USER, 77, 0));
  t.join();
  EXPECT_EQ(received, 77u);
  CloseHandle(go);
  CloseHandle(hasQueue);
}

// With one handle, a signalled object returns WAIT_OBJECT_0 and queued input returns WAIT_OBJECT_0
// + 1. The wait does not remove the posted message, so it keeps satisfying the later calls.
TEST(MsgWait, ReportsObjectsInputAndTimeOuts) {
  OnFreshThread([] {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10, QS_ALLINPUT), WAIT_TIMEOUT);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);  // still queued
    SetEvent(ev);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);  // object wins
    // The input result is WAIT_OBJECT_0 + count, so with no handles it equals WAIT_OBJECT_0. The
    // message posted above is still what ends this wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    CloseHandle(ev);
    SetLastError(0);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  });
}

TEST(MsgWait, ServesSentMessagesWhileWaiting) {
  OnFreshThread([] {
    std::atomic<DWORD> handledOn{0};
    Handler h = [&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_USER) handledOn = GetCurrentThreadId();
      return m == WM_USER ? 99 : DefWindowProcW(hw, m, w, l);
    };
    HWND hwnd = MakeWindow(&h);
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    LRESULT got = 0;
    std::thread sender([&] {
      got = SendMessageW(hwnd, WM_USER, 0, 0);
      SetEvent(ev);  // only possible once the send was served inside the wait below
    });
    // A served send ends the wait (QS_ALLINPUT names sent messages); the caller waits again for its event.
    DWORD r;
    // Counts the waits ended by a served send, which return WAIT_OBJECT_0 + 1 here because count
    // is 1. The loop goes on until the event itself gives WAIT_OBJECT_0.
    int wakes = 0;
    while ((r = MsgWaitForMultipleObjects(1, &ev, FALSE, INFINITE, QS_ALLINPUT)) == WAIT_OBJECT_0 + 1) ++wakes;
    EXPECT_EQ(r, WAIT_OBJECT_0);
    EXPECT_EQ(wakes, 1);
    sender.join();
    EXPECT_EQ(got, 99);
    EXPECT_EQ(handledOn.load(), GetCurrentThreadId());
    CloseHandle(ev);
    DestroyWindow(hwnd);
  });
}

// With one posted and one sent message pending, PumpSentMessages must handle the sent one and
// leave the other for a normal peek.
TEST(MessageQueue, PumpSentMessagesLeavesPostedMessagesQueued) {
  OnFreshThread([] {
    std::vector<UINT> handled;
    Handler h = [&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      // Leaves out the creation and destruction messages, which lie below WM_USER.
      if (m >= WM_USER) handled.push_back(m);
      return DefWindowProcW(hw, m, w, l);
    };
    HWND hwnd = MakeWindow(&h);
    PostMessageW(hwnd, WM_USER + 5, 0, 0);
    std::thread sender([&] { SendMessageW(hwnd, WM_USER + 6, 0, 0); });
    // Tried repeatedly because the sender may not have queued its message yet; a call that finds
    // nothing returns false.
    ASSERT_TRUE(kel::testing::WaitUntil([] { return kel::win::PumpSentMessages(); }));
    sender.join();
    EXPECT_EQ(handled, std::vector<UINT>{WM_USER + 6});
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 5);
    DestroyWindow(hwnd);
  });
}

// A global because a TIMERPROC is a plain function pointer and this one has nowhere else to keep a
// count. The test resets it before use.
int g_timerCalls = 0;
void CALLBACK CountTimer(HWND, UINT, UINT_PTR, DWORD) { ++g_timerCalls; }

// Covers a window timer, whose WM_TIMER carries the chosen id 7 in wParam, and a thread timer with
// a callback, which runs when the message is dispatched and not when it is retrieved.
TEST(MessageQueue, TimersArriveAsWmTimer) {
  OnFreshThread([] {
    HWND hwnd = MakeWindow(nullptr);
    ASSERT_NE(SetTimer(hwnd, 7, 10, nullptr), 0u);
    MSG msg;
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.hwnd, hwnd);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_TRUE(KillTimer(hwnd, 7));
    EXPECT_FALSE(KillTimer(hwnd, 7));

    g_timerCalls = 0;
    // With a null window the id passed in is not used; the returned one identifies the timer and
    // is needed to kill it.
    const UINT_PTR id = SetTimer(nullptr, 0, 10, &CountTimer);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
    EXPECT_EQ(msg.message, WM_TIMER);
    DispatchMessageW(&msg);
    EXPECT_EQ(g_timerCalls, 1);
    KillTimer(nullptr, id);
    DestroyWindow(hwnd);
  });
}

// Many threads send and post to one window at once; every send gets its own answer and nothing is lost.
TEST(MessageQueueLoad, ManySendersAndPostersToOneWindow) {
  OnFreshThread([] {
    constexpr int kSenders = 8, kPerSender = 2000;
    // Plain integers suffice because the handler runs on the owning thread alone, for sent and
    // dispatched messages alike, and the totals are read on that thread too.
    long sent = 0, posted = 0;
    Handler h = [&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_USER) {
        ++sent;
        return static_cast<LRESULT>(w) + 1;
      }
      if (m == WM_USER + 1) ++posted;
      return DefWindowProcW(hw, m, w, l);
    };
    HWND hwnd = MakeWindow(&h);
    std::atomic<int> running{kSenders};
    std::atomic<long> wrong{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          // Gives every send its own value: sender 1 starts at 1 * 2000 + 0 = 2000, right after
          // sender 0 ends at 1999. An answer delivered to the wrong sender therefore differs from
          // v + 1 and is counted.
          const WPARAM v = static_cast<WPARAM>(s * kPerSender + i);
          if (SendMessageW(hwnd, WM_USER, v, 0) != static_cast<LRESULT>(v) + 1) ++wrong;
          PostMessageW(hwnd, WM_USER + 1, 0, 0);
        }
        // Each sender decrements after its last post, so whoever reaches 0 knows that all posts
        // are queued. The end marker then comes behind them, and PumpUntil cannot stop with some
        // still waiting. The totals are 8 * 2000 = 16000 each.
        if (--running == 0) PostMessageW(hwnd, WM_USER + 2, 0, 0);
      });
    }
    PumpUntil(WM_USER + 2);
    for (auto& t : senders) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(sent, long{kSenders} * kPerSender);
    EXPECT_EQ(posted, long{kSenders} * kPerSender);
    DestroyWindow(hwnd);
  });
}

DWORD WINAPI WaitForever(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 0;
}

// Publishes its window through the atomic passed in, then blocks in a message loop, so the process
// can exit with a thread inside GetMessageW.
DWORD WINAPI LoopForever(LPVOID p) {
  static_cast<std::atomic<HWND>*>(p)->store(MakeWindow(nullptr));
  PumpUntil(WM_QUIT);
  return 0;
}

// What SendForever needs. Neither handle is owned here.
struct BlockedSend {
  HWND target;
  HANDLE started;
};

DWORD WINAPI SendForever(LPVOID p) {
  auto* b = static_cast<BlockedSend*>(p);
  // Released before the send, since the call after it is not expected to return. It shows that the
  // thread has started, not that the message is queued; ExitWhileThreadsWait checks the latter
  // through the owner's descriptor.
  ReleaseSemaphore(b->started, 1, nullptr);
  SendMessageW(b->target, WM_USER, 0, 0);  // its owner never pumps
  return 0;
}

// Runs in the death test's child process. It parks threads in a plain wait, a message loop, an
// unpumped owner and a blocked send, then exits under them. Closing a thread handle does not stop
// the thread.
void ExitWhileThreadsWait() {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int i = 0; i < 4; ++i) CloseHandle(CreateThread(nullptr, 0, &WaitForever, never, 0, nullptr));
  std::atomic<HWND> looping{nullptr};
  CloseHandle(CreateThread(nullptr, 0, &LoopForever, &looping, 0, nullptr));
  OwnerThread o;
  CloseHandle(CreateThread(nullptr, 0, &OwnerWithoutLoop, &o, 0, nullptr));
  WaitForSingleObject(o.ready, 10000);
  BlockedSend b{o.hwnd, CreateSemaphoreW(nullptr, 0, 10, nullptr)};
  CloseHandle(CreateThread(nullptr, 0, &SendForever, &b, 0, nullptr));
  WaitForSingleObject(b.started, 10000);
  kel::testing::WaitUntil([&] { return IsWindow(looping.load()) && Readable(o.fd); });
  // std::exit does not unwind this stack, so o, b and looping are not destroyed while the detached
  // threads still use them.
  std::exit(0);
}

// Detached threads blocked in waits, in a message loop and in a send must not crash the process as it exits.
TEST(ThreadsAtExitDeathTest, ProcessExitsCleanlyWhileThreadsStillWait) {
  // The threadsafe style runs the binary again for the child, so it does not inherit the state of
  // a process that already had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileThreadsWait(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// A loop sleeping on the descriptor alone has to be woken by a timer. Taking WM_TIMER clears the
// descriptor until the next interval.
TEST(ForeignLoop, QueueDescriptorIsReadableWhileATimerIsDue) {
  OnFreshThread([] {
    const int fd = kel::win::GetQueueEventFd();
    const UINT_PTR id = SetTimer(nullptr, 0, 20, nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(Readable(fd));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);  // what a foreign loop does: sleep on the descriptor alone
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.wParam, id);
    EXPECT_FALSE(Readable(fd));  // taken: the timer is due again only after its interval
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_TRUE(KillTimer(nullptr, id));
    // The timer was due again and its WM_TIMER had not been taken; killing it has to withdraw that
    // readiness as well.
    EXPECT_FALSE(Readable(fd));
  });
}

// Each way a thread pumps serves an attached source whose descriptor another thread makes readable.
enum class Pump { GetMessage, MsgWait, ServeIncoming, ForeignLoop };

class QueueSource : public ::testing::TestWithParam<Pump> {};

// Runs once for each Pump value. A writer thread makes the eventfd readable, and the pump has to
// call the serve function once, on the thread that attached it. The second half checks that
// detaching cuts the source off from the queue's descriptor.
TEST_P(QueueSource, IsServedOnTheOwningThreadByEveryPump) {
  OnFreshThread([pump = GetParam()] {
    const int source = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(source, 0);
    const DWORD self = GetCurrentThreadId();
    std::atomic<int> served{0};
    std::atomic<DWORD> servedOn{0};
    const int id = kel::win::AttachQueueSource(source, [&] {
      std::uint64_t n;
      // A read resets the eventfd's counter, and the next one fails because the descriptor is
      // non-blocking, which ends the loop. Left undrained, the source would stay readable and be
      // served again, breaking the expected count of 1.
      while (read(source, &n, sizeof n) == sizeof n) {
      }
      servedOn = GetCurrentThreadId();
      ++served;
      PostThreadMessageW(self, WM_USER + 1, 0, 0);  // the marker the pump below returns with
    });
    ASSERT_GT(id, 0);
    PostThreadMessageW(self, WM_USER, 0, 0);  // queued before: stays for the outer loop where it must
    MSG msg;
    // The other pumps would return at once with this older message, before the source was served.
    // For ServeIncoming it stays queued to show that posted messages are left alone.
    if (pump != Pump::ServeIncoming) {
      ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE));
    }
    std::thread writer([&] {
      const std::uint64_t one = 1;
      ASSERT_EQ(write(source, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    switch (pump) {
      case Pump::GetMessage:
        ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.message, WM_USER + 1u);
        break;
      case Pump::MsgWait:
        // The mask names posted messages, so what ends this wait is the marker that the serve
        // function posts while the wait is serving the source.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, FALSE, 10000, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
        break;
      case Pump::ServeIncoming:
        while (served == 0) ASSERT_TRUE(kel::win::ServeIncoming(10000));
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));  // posted messages waited
        break;
      case Pump::ForeignLoop: {
        pollfd p{kel::win::GetQueueEventFd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        // The peek serves the ready source before it looks at posted messages, so the call that
        // runs the serve function can also return its marker. The loop then stops on served.
        while (served == 0 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        break;
      }
    }
    writer.join();
    CloseHandle(never);
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(servedOn.load(), self);

    // Detached, the source no longer reaches the queue's descriptor.
    const int queueFd = kel::win::GetQueueEventFd();
    // Removes leftover messages so that the readability checked below can come from the source
    // alone.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    const std::uint64_t one = 1;
    ASSERT_EQ(write(source, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(Readable(queueFd));
    kel::win::DetachQueueSource(id);
    EXPECT_FALSE(Readable(queueFd));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(served.load(), 1);
    ASSERT_EQ(write(source, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_FALSE(Readable(queueFd));
    close(source);
  });
}

INSTANTIATE_TEST_SUITE_P(Pumps, QueueSource,
                         ::testing::Values(Pump::GetMessage, Pump::MsgWait, Pump::ServeIncoming, Pump::ForeignLoop));

// Looks for lost wake-ups when the queue also has a source to wait on. The source is never
// written, so its empty serve function has nothing to do. In each of 2000 rounds the other thread
// sends, blocks until answered, then posts; a missed wake-up would hang the test.
TEST(QueueSource, ASleeperOnItsSourcesStillWakesForEveryPostAndSend) {
  OnFreshThread([] {
    const int source = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int id = kel::win::AttachQueueSource(source, [] {});
    Handler h = [](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return m == WM_USER ? static_cast<LRESULT>(w) + 1 : DefWindowProcW(hw, m, w, l);
    };
    HWND hwnd = MakeWindow(&h);
    constexpr int kRounds = 2000;
    const DWORD self = GetCurrentThreadId();
    std::thread other([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Each send is handled only inside the loop below, between posts it sleeps on.
        EXPECT_EQ(SendMessageW(hwnd, WM_USER, i, 0), i + 1);
        PostThreadMessageW(self, WM_USER + 2, i, 0);
      }
    });
    MSG msg;
    int got = 0;
    while (got < kRounds && GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_USER + 2) {
        // GetMessageW handles the sends internally and returns just the posts. Their wParam counts
        // from 0, so comparing it with got checks both order and completeness.
        EXPECT_EQ(msg.wParam, static_cast<WPARAM>(got++));
      }
    }
    other.join();
    EXPECT_EQ(got, kRounds);
    kel::win::DetachQueueSource(id);
    close(source);
    DestroyWindow(hwnd);
  });
}

// While waiting on one descriptor, the thread must serve sends but leave attached sources and
// posted messages alone. The handler itself makes fd readable, so a true result means that the
// send has been handled.
TEST(QueueSource, AWaitOnOneDescriptorServesSentMessagesOnlyUntilItIsReadable) {
  OnFreshThread([] {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int attachedServed = 0;
    const int other = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int id = kel::win::AttachQueueSource(other, [&] { ++attachedServed; });
    const std::uint64_t one = 1;
    ASSERT_EQ(write(other, &one, sizeof one), static_cast<ssize_t>(sizeof one));  // ready, but not waited for
    Handler h = [&](HWND hw, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_USER) {
        EXPECT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));  // handled: now fd is readable
        return 5;
      }
      return DefWindowProcW(hw, m, w, l);
    };
    HWND hwnd = MakeWindow(&h);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    LRESULT got = 0;
    std::thread sender([&] { got = SendMessageW(hwnd, WM_USER, 0, 0); });
    // A false result means the time ran out, so the wait is repeated until fd is readable.
    bool readable = false;
    while (!readable) readable = kel::win::ServeSentUntilReadable(fd, 10000);
    sender.join();
    EXPECT_EQ(got, 5);
    EXPECT_EQ(attachedServed, 0);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 1, WM_USER + 1, PM_REMOVE));  // the posted one waited
    // The serve function does not read its eventfd, which stays readable; the count of 1 comes
    // from this single peek.
    EXPECT_EQ(attachedServed, 1);  // and the next pump serves the attached source
    // Detached before its descriptor is closed, as AttachQueueSource requires.
    kel::win::DetachQueueSource(id);
    close(other);
    close(fd);
    DestroyWindow(hwnd);
  });
}
