/*
 * Gives a thread a message queue when it first needs one and builds sending, posting, timers and
 * message waits on it. A sent message goes to the queue of the window's thread, which runs it in
 * ServeSent, while the sender waits until Complete stores the result. TakePosted hands out posted
 * messages, due timers and the quit request. lock_ guards the state other threads reach; the
 * attached sources are used by the owning thread alone. Window procedures and source callbacks run
 * with the lock released, because they may call back into the queue. EndThreadQueue cancels what
 * is left when the thread ends.
 */
#include "platform/win/MessageQueue.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "platform/win/IdleHook.h"
#include "platform/win/LastError.h"
#include "platform/win/Thread.h"
#include "platform/win/internal/ThreadQueue.h"
#include "platform/win/Time.h"
#include "platform/win/Wait.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

// Thread id -> queue, for PostThreadMessage. Never destroyed: threads end during process exit too.
class QueueRegistry {
 public:
  void Add(DWORD tid, MessageQueue* q) {
    std::lock_guard g(mutex_);
    map_[tid] = Ref<MessageQueue>::Share(q);
  }
  void Remove(DWORD tid) {
    // Declared ahead of the guard, so it is destroyed after the mutex is released: if this was the
    // last reference, the queue's destructor does not run under the registry's lock.
    Ref<MessageQueue> gone;
    std::lock_guard g(mutex_);
    auto it = map_.find(tid);
    if (it == map_.end()) return;
    gone = std::move(it->second);
    map_.erase(it);
  }
  // The caller gets its own reference, so the queue object survives even if its thread ends right
  // after the lookup; Post then returns false because Shutdown has cleared alive_.
  Ref<MessageQueue> Find(DWORD tid) {
    std::lock_guard g(mutex_);
    auto it = map_.find(tid);
    return it == map_.end() ? Ref<MessageQueue>{} : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<DWORD, Ref<MessageQueue>> map_;
};

QueueRegistry& Registry() {
  static auto* r = new QueueRegistry;
  return *r;
}

void EndThreadQueue();

// Ends the queue when the thread ends, for threads the layer did not create (theirs run EndThreadQueue
// explicitly, before their handle is signalled).
struct QueueHolder {
  Ref<MessageQueue> queue;
  ~QueueHolder() { EndThreadQueue(); }
};
thread_local QueueHolder t_queue;

void EndThreadQueue() {
  // Taking the reference out first makes CurrentQueue null during the clean-up and lets a second
  // call return at once, as when the thread-end hook has run and the holder's destructor follows.
  Ref<MessageQueue> q = std::move(t_queue.queue);
  if (!q) return;
  Registry().Remove(q->ThreadId());
  q->Shutdown();
}

// A filter of -1 selects messages without a window, a null filter accepts any window. A range of 0
// to 0 passes every message number; otherwise both ends are included, so WM_TIMER to WM_TIMER
// selects timers alone.
bool Matches(const MSG& m, HWND filter, UINT min, UINT max) {
  if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
    if (m.hwnd) return false;
  } else if (filter && m.hwnd != filter) {
    return false;
  }
  return (min == 0 && max == 0) || (m.message >= min && m.message <= max);
}

MSG MakeMsg(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG m{};
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  return m;
}

// A window of the calling thread; null with the last error set for a dead window or another thread's.
WindowPtr OwnWindow(HWND hwnd) {
  WindowPtr w = FindWindowObject(hwnd);
  if (!w) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (w->threadId != GetCurrentThreadId()) {
    Fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return w;
}

}  // namespace

// The first completion wins, and later calls change nothing. The wake list is declared before the
// guard and is therefore destroyed after lock_ is released; the other methods that wake waiters
// use the same order.
void SentMessage::Complete(LRESULT result, DWORD error) {
  WakeList wake;
  std::lock_guard g(lock_);
  if (done_) return;
  result_ = result;
  error_ = error;
  done_ = true;
  WakeWaitersLocked(wake);
}

// Meaningful only after Complete: SendMessageW reads it once its wait has returned 0, the index of
// the reply.
LRESULT SentMessage::Result(DWORD* error) const {
  std::lock_guard g(lock_);
  *error = error_;
  return result_;
}

// Closes the queue's own descriptors only; those given to AttachSource stay open and remain their
// owner's to close.
MessageQueue::~MessageQueue() {
  for (int fd : {fd_, postFd_, timerFd_, sourcesFd_}) {
    if (fd >= 0) close(fd);
  }
}

// kPostedAny holds while something is pending, kPostedNew only if a message arrived since the last
// scan that found no match, or a quit is pending. With both counters at 7 a filtered wait sleeps
// although unmatched messages are queued; the next Post makes postedSeq_ 8 and wakes it.
bool MessageQueue::IsSignalledLocked(std::uint32_t mask) const {
  return ((mask & kSent) && !sent_.empty()) || ((mask & kPostedAny) && HasPostedLocked()) ||
         ((mask & kPostedNew) && (postedSeq_ != scannedSeq_ || quit_));
}

// Call with lock_ held after changing sent_, posted_ or quit_. fdSet_ mirrors the eventfd, so a
// system call is made only when the state flips; the counter does not exceed 1 and a single read
// empties it.
void MessageQueue::UpdateFdLocked() {
  if (postFd_ < 0) return;
  const bool work = !sent_.empty() || HasPostedLocked();
  if (work == fdSet_) return;
  if (work) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(postFd_, &one, sizeof one);
  } else {
    std::uint64_t drained;
    [[maybe_unused]] auto n = read(postFd_, &drained, sizeof drained);
  }
  fdSet_ = work;
}

// A due timer keeps the timerfd readable until a pump takes its WM_TIMER and moves it on; arming again also
// clears a past expiry.
void MessageQueue::UpdateTimerFdLocked() {
  if (timerFd_ < 0) return;
  itimerspec arm{};
  if (!timers_.empty()) {
    ULONGLONG next = ~0ull;
    for (const Timer& t : timers_) next = std::min(next, t.due);
    next = std::max<ULONGLONG>(next, 1);  // 0 would disarm
    // Splits the milliseconds: a due time of 12345 becomes 12 s and 345000000 ns. Without timers
    // the structure stays zero, which disarms the descriptor.
    arm.it_value.tv_sec = static_cast<time_t>(next / 1000);
    arm.it_value.tv_nsec = static_cast<long>(next % 1000) * 1000000L;
  }
  timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &arm, nullptr);
}

namespace {
bool AddToEpoll(int epoll, int fd, std::uint64_t data) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = data;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}
}  // namespace

// Creates the descriptors on first use. The members are assigned only after every step has
// succeeded, so after a failure a later call starts again from nothing.
int MessageQueue::EventFd() {
  std::lock_guard g(lock_);
  if (fd_ < 0) {
    // GetTickCount64 reads CLOCK_MONOTONIC in milliseconds, so timer due times arm the timerfd as they are.
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    const int post = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll < 0 || post < 0 || timer < 0 || !AddToEpoll(epoll, post, 0) || !AddToEpoll(epoll, timer, 0) ||
        (sourcesFd_ >= 0 && !AddToEpoll(epoll, sourcesFd_, 0))) {
      // Saved before the closes, which may overwrite errno.
      const int error = errno;
      for (int fd : {epoll, post, timer}) {
        if (fd >= 0) close(fd);
      }
      FailWithErrno(error);
      return -1;
    }
    fd_ = epoll;
    postFd_ = post;
    timerFd_ = timer;
    // The new eventfd starts at zero although work and timers may be pending already, so both
    // descriptors are brought up to date before the caller can poll.
    fdSet_ = false;
    UpdateFdLocked();
    UpdateTimerFdLocked();
  }
  return fd_;
}

// Gathers the sources in an epoll set of their own, so that a wait needs one descriptor for all of
// them. If fd_ exists, the set joins it here, otherwise EventFd adds it later; either order works.
// The returned id is also stored as the epoll data, which leads ServeSources back to the entry.
int MessageQueue::AttachSource(int fd, std::function<void()> serve) {
  if (sourcesFd_ < 0) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
      FailWithErrno(errno);
      return -1;
    }
    std::lock_guard g(lock_);
    if (fd_ >= 0 && !AddToEpoll(fd_, set, 0)) {
      const int error = errno;
      close(set);
      FailWithErrno(error);
      return -1;
    }
    sourcesFd_ = set;
  }
  const int id = nextSourceId_++;
  if (!AddToEpoll(sourcesFd_, fd, static_cast<std::uint64_t>(id))) {
    FailWithErrno(errno);
    return -1;
  }
  sources_.emplace(id, Source{fd, std::make_shared<std::function<void()>>(std::move(serve))});
  return id;
}

bool MessageQueue::DetachSource(int id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return false;
  // A descriptor closed already has left the set by itself (EBADF here is fine).
  epoll_ctl(sourcesFd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  sources_.erase(it);
  return true;
}

// Polls without blocking and takes up to 8 ready sources; others stay readable for the next call.
// The set is level-triggered, so a callback that leaves its input unread will be called again.
bool MessageQueue::ServeSources() {
  if (sourcesFd_ < 0 || sources_.empty()) return false;
  epoll_event ready[8];
  const int n = epoll_wait(sourcesFd_, ready, 8, 0);
  bool any = false;
  for (int i = 0; i < n; ++i) {
    auto it = sources_.find(static_cast<int>(ready[i].data.u64));
    // A callback earlier in this batch may have detached this source.
    if (it == sources_.end()) continue;
    auto serve = it->second.serve;  // a source may detach itself (or another) while it serves
    (*serve)();
    any = true;
  }
  return any;
}

bool MessageQueue::PushSent(Ref<SentMessage> m) {
  WakeList wake;
  std::lock_guard g(lock_);
  // Both flags are tested under the lock that OnWindowDestroyed and Shutdown hold while setting
  // them. A message is thus either refused here or is in sent_ when they look for messages to
  // cancel, so its sender is not left waiting.
  if (!alive_ || m->window->destroyed) return false;
  sent_.push_back(std::move(m));
  UpdateFdLocked();
  WakeWaitersLocked(wake);
  return true;
}

bool MessageQueue::Post(const MSG& m, Window* w) {
  WakeList wake;
  std::lock_guard g(lock_);
  if (!alive_ || (w && w->destroyed)) return false;
  posted_.push_back(m);
  ++postedSeq_;
  UpdateFdLocked();
  WakeWaitersLocked(wake);
  return true;
}

void MessageQueue::PostQuit(int exitCode) {
  WakeList wake;
  std::lock_guard g(lock_);
  quit_ = true;
  quitCode_ = exitCode;
  UpdateFdLocked();
  WakeWaitersLocked(wake);
}

bool MessageQueue::HasPosted() const {
  std::lock_guard g(lock_);
  return HasPostedLocked();
}

// Takes one message per turn and drops the lock before the call, since the procedure may send,
// post or pump messages itself. Messages that arrive meanwhile are served too, because the loop
// ends only on an empty queue.
bool MessageQueue::ServeSent() {
  bool any = false;
  for (;;) {
    Ref<SentMessage> m;
    {
      std::lock_guard g(lock_);
      if (sent_.empty()) break;
      m = std::move(sent_.front());
      sent_.pop_front();
      UpdateFdLocked();
    }
    any = true;
    // The window cannot be destroyed between the pop and the call: only this thread destroys it.
    struct CompleteIfThrown {
      SentMessage& m;
      bool armed = true;
      // If the procedure throws, the sender still gets an answer: 0 with ERROR_GEN_FAILURE.
      // Without this it would wait forever.
      ~CompleteIfThrown() {
        if (armed) m.Complete(0, ERROR_GEN_FAILURE);
      }
    } guard{*m};
    const LRESULT r = CallProcedure(*m->window, m->message, m->wParam, m->lParam);
    guard.armed = false;
    m->Complete(r, ERROR_SUCCESS);
  }
  return any;
}

// Looks at posted messages first, then due timers, then quit. With remove false the state stays as
// it is, so the same message can be found again.
bool MessageQueue::TakePosted(MSG* out, HWND filter, UINT min, UINT max, bool remove) {
  std::lock_guard g(lock_);
  for (auto it = posted_.begin(); it != posted_.end(); ++it) {
    if (!Matches(*it, filter, min, max)) continue;
    *out = *it;
    if (remove) {
      posted_.erase(it);
      UpdateFdLocked();
    }
    return true;
  }
  if (!timers_.empty()) {
    const ULONGLONG now = GetTickCount64();
    for (Timer& t : timers_) {
      if (t.due > now) continue;
      MSG m = MakeMsg(t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc));
      if (!Matches(m, filter, min, max)) continue;
      if (remove) {
        // Counts from now and not from the missed due time, so a long pause yields one tick
        // instead of a burst: with an interval of 100, a timer due at 1000 but taken at 1250 is
        // next due at 1350.
        t.due = now + t.interval;
        UpdateTimerFdLocked();
      }
      *out = m;
      return true;
    }
  }
  // Quit is a flag and not a queue entry: it is reported once no posted message or due timer
  // matches, whatever the filter says.
  if (quit_) {
    *out = MakeMsg(nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0);
    if (remove) {
      quit_ = false;
      UpdateFdLocked();
    }
    return true;
  }
  // Reached only when nothing matched; everything posted so far now counts as seen for kPostedNew.
  scannedSeq_ = postedSeq_;
  return false;
}

DWORD MessageQueue::TimerTimeout() const {
  std::lock_guard g(lock_);
  if (timers_.empty()) return INFINITE;
  const ULONGLONG now = GetTickCount64();
  ULONGLONG next = ~0ull;
  for (const Timer& t : timers_) next = std::min(next, t.due);
  if (next <= now) return 0;
  // Capped one below INFINITE, which would mean waiting without a time-out. A timer due at 1500
  // gives 300 at tick 1200.
  return static_cast<DWORD>(std::min<ULONGLONG>(next - now, INFINITE - 1));
}

void MessageQueue::AddWindow(WindowPtr w) {
  std::lock_guard g(lock_);
  windows_.push_back(std::move(w));
}

bool MessageQueue::HasWindows() const {
  std::lock_guard g(lock_);
  return !windows_.empty();
}

std::vector<HWND> MessageQueue::Windows() const {
  std::lock_guard g(lock_);
  std::vector<HWND> out;
  for (const WindowPtr& w : windows_) out.push_back(w->hwnd);
  return out;
}

// Marks the window dead and removes its messages and timers in one locked step, so nothing new can
// slip in between. The cancelled messages are completed after the lock is released, and keep holds
// the window until then so that its destruction does not happen under the lock.
void MessageQueue::OnWindowDestroyed(Window* w) {
  std::vector<Ref<SentMessage>> cancelled;
  WindowPtr keep;
  {
    std::lock_guard g(lock_);
    w->destroyed = true;
    for (auto it = sent_.begin(); it != sent_.end();) {
      if ((*it)->window.get() == w) {
        cancelled.push_back(std::move(*it));
        it = sent_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(posted_, [&](const MSG& m) { return m.hwnd == w->hwnd; });
    std::erase_if(timers_, [&](const Timer& t) { return t.hwnd == w->hwnd; });
    UpdateTimerFdLocked();
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowPtr& p) { return p.get() == w; });
    if (it != windows_.end()) {
      keep = std::move(*it);
      windows_.erase(it);
    }
    UpdateFdLocked();
  }
  for (auto& m : cancelled) m->Complete(0, ERROR_INVALID_WINDOW_HANDLE);
}

UINT_PTR MessageQueue::SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
  std::lock_guard g(lock_);
  // A timer without a window gets a fresh id whatever the caller passed, and that id is the return
  // value. A window timer with a known id is replaced, and its return value of 1 only signals
  // success.
  if (!hwnd) id = nextThreadTimerId_++;
  const ULONGLONG interval = std::max<UINT>(ms, 10);  // the original's minimum
  // A request for 3 ms made at tick 5000 is raised to 10 ms and falls due at 5010.
  const ULONGLONG due = GetTickCount64() + interval;
  for (Timer& t : timers_) {
    if (t.hwnd == hwnd && t.id == id) {
      t = {hwnd, id, interval, due, proc};
      UpdateTimerFdLocked();
      return hwnd ? 1 : id;
    }
  }
  timers_.push_back({hwnd, id, interval, due, proc});
  UpdateTimerFdLocked();
  return hwnd ? 1 : id;
}

bool MessageQueue::KillTimer(HWND hwnd, UINT_PTR id) {
  std::lock_guard g(lock_);
  const bool killed = std::erase_if(timers_, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) > 0;
  UpdateTimerFdLocked();
  return killed;
}

// Clearing alive_ makes Post and PushSent refuse from here on, even for threads that still hold a
// reference to the queue. Windows leave the lookup and waiting senders are completed only after
// the lock is released.
void MessageQueue::Shutdown() {
  std::deque<Ref<SentMessage>> cancelled;
  std::vector<WindowPtr> windows;
  {
    std::lock_guard g(lock_);
    alive_ = false;
    cancelled.swap(sent_);
    posted_.clear();
    timers_.clear();
    UpdateTimerFdLocked();
    quit_ = false;
    windows.swap(windows_);
    for (auto& w : windows) w->destroyed = true;
    UpdateFdLocked();
  }
  sources_.clear();
  for (auto& w : windows) RemoveWindowObject(w->hwnd);
  for (auto& m : cancelled) m->Complete(0, ERROR_INVALID_WINDOW_HANDLE);
}

MessageQueue* CurrentQueue() { return t_queue.queue.get(); }

// Installs the end hook before the queue exists, so the queue is cleaned up when the thread ends.
// Until this has run, other threads cannot post to the thread by its id.
MessageQueue& EnsureQueue() {
  if (!t_queue.queue) {
    SetThreadEndHook(&EndThreadQueue);
    auto q = MakeRef<MessageQueue>(GetCurrentThreadId());
    Registry().Add(q->ThreadId(), q.get());
    t_queue.queue = std::move(q);
  }
  return *t_queue.queue;
}

int GetQueueEventFd() { return EnsureQueue().EventFd(); }

bool PumpSentMessages() {
  MessageQueue* q = CurrentQueue();
  return q && q->ServeSent();
}

int AttachQueueSource(int fd, std::function<void()> serve) { return EnsureQueue().AttachSource(fd, std::move(serve)); }

void DetachQueueSource(int id) {
  if (MessageQueue* q = CurrentQueue()) q->DetachSource(id);
}

bool ServeIncoming(DWORD ms) {
  MessageQueue& q = EnsureQueue();
  bool served = q.ServeSent();
  // The call stands left of the || so that the sources are served even if a sent message already
  // was.
  served = q.ServeSources() || served;
  if (served || ms == 0) return served;
  const Waitable::Target target{&q, MessageQueue::kSent};
  if (const std::uint32_t r = WaitAnyOrFd({&target, 1}, ms, q.SourcesFd()); r == kWaitTimedOut || r == kWaitFailed)
    return false;
  served = q.ServeSent();
  return q.ServeSources() || served;
}

// True means that fd is readable. False covers a time-out and a failure, but also a wait that
// ended because a sent message arrived and was served, so it does not prove that the time is up.
bool ServeSentUntilReadable(int fd, DWORD ms) {
  MessageQueue& q = EnsureQueue();
  q.ServeSent();
  if (!q.HasWindows()) {
    // Only a window of this thread can be sent a message, and only this thread can make one: until it does,
    // the descriptor alone is waited on, which costs a call over the bus one wait set less per reply.
    const ULONGLONG deadline = ms == INFINITE ? 0 : GetTickCount64() + ms;
    if (ms != 0) RunIdleHook();
    for (;;) {
      int timeout = -1;
      if (ms != INFINITE) {
        // Worked out anew on each turn, so a poll interrupted by a signal goes on with the time
        // that is left instead of the full time-out.
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        timeout = static_cast<int>(std::min<ULONGLONG>(deadline - now, INT_MAX));
      }
      pollfd p{fd, POLLIN, 0};
      const int r = poll(&p, 1, timeout);
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }
  const Waitable::Target target{&q, MessageQueue::kSent};
  const std::uint32_t r = WaitAnyOrFd({&target, 1}, ms, fd);
  if (r == kWaitFdReady) return true;
  if (r != kWaitTimedOut && r != kWaitFailed) q.ServeSent();
  return false;
}

}  // namespace kel::win

using namespace kel::win;

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessageW(GetCurrentThreadId(), msg, wParam, lParam);
  WindowPtr w = FindWindowObject(hwnd);
  if (!w || !w->queue->Post(MakeMsg(hwnd, msg, wParam, lParam), w.get())) {
    return Fail(ERROR_INVALID_WINDOW_HANDLE);
  }
  return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  Ref<MessageQueue> q;
  // The calling thread gets a queue on demand; another thread must have made its own already,
  // otherwise the post fails.
  if (threadId == GetCurrentThreadId()) {
    q = Ref<MessageQueue>::Share(&EnsureQueue());
  } else {
    q = Registry().Find(threadId);
  }
  if (!q || !q->Post(MakeMsg(nullptr, msg, wParam, lParam), nullptr)) return Fail(ERROR_INVALID_THREAD_ID);
  return TRUE;
}

BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam) {
  Ref<MessageQueue> q = Registry().Find(threadId);
  if (!q || !proc) return Fail(q ? ERROR_INVALID_PARAMETER : ERROR_INVALID_THREAD_ID);
  // The procedure runs outside the queue's lock: it may well send or post to these windows.
  for (HWND hwnd : q->Windows()) {
    // The handles are a snapshot, so a window may be destroyed before its turn comes. A FALSE from
    // the procedure stops the loop and is passed on.
    if (!proc(hwnd, lParam)) return FALSE;
  }
  return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WindowPtr w = FindWindowObject(hwnd);
  if (!w) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Within one thread the procedure is called directly, ahead of anything queued.
  if (w->threadId == GetCurrentThreadId()) return CallProcedure(*w, msg, wParam, lParam);

  auto sent = MakeRef<SentMessage>(w, msg, wParam, lParam);
  if (!w->queue->PushSent(sent)) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  MessageQueue* own = CurrentQueue();
  // Waiting for the own sent messages as well keeps two threads that send to each other from
  // blocking forever. The reply comes first, so index 0 ends the loop; a thread without a queue
  // waits for the reply alone.
  const Waitable::Target targets[2] = {{sent.get(), 0}, {own, MessageQueue::kSent}};
  for (std::uint32_t r; (r = WaitAny({targets, own ? 2u : 1u}, INFINITE)) != 0;) {
    if (r == kWaitFailed) return 0;  // the thread is ending: its error is set
    own->ServeSent();
  }
  DWORD error;
  const LRESULT r = sent->Result(&error);
  if (error) Fail(error);
  return r;
}

// Returns 1 for a message, 0 for WM_QUIT and -1 for an error, so a loop that only tests for
// non-zero would keep running on errors.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) {
    Fail(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (hwnd && hwnd != reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)) && !FindWindowObject(hwnd)) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  MessageQueue& q = EnsureQueue();
  const bool filtered = hwnd || filterMin || filterMax;
  // A filtered wait asks for new messages only; with kPostedAny, a queued message that does not
  // match would end each wait at once and make the loop spin.
  const Waitable::Target target{&q, MessageQueue::kSent | (filtered ? MessageQueue::kPostedNew : MessageQueue::kPostedAny)};
  for (;;) {
    q.ServeSent();
    q.ServeSources();
    if (q.TakePosted(msg, hwnd, filterMin, filterMax, true)) return msg->message == WM_QUIT ? 0 : 1;
    // A time-out is no error here: it means that a timer has come due, and the next turn lets
    // TakePosted build its WM_TIMER.
    if (WaitAnyOrFd({&target, 1}, q.TimerTimeout(), q.SourcesFd()) == kWaitFailed) return -1;
  }
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER);
  MessageQueue& q = EnsureQueue();
  q.ServeSent();
  q.ServeSources();
  return q.TakePosted(msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0);
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  // TakePosted puts the timer's procedure into lParam, so such a timer is called directly and
  // needs no window.
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  if (!msg->hwnd) return 0;
  WindowPtr w = OwnWindow(msg->hwnd);
  if (!w) return 0;
  return CallProcedure(*w, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) { EnsureQueue().PostQuit(exitCode); }

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD wakeMask) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
    Fail(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (waitAll) {
    Fail(ERROR_NOT_SUPPORTED);
    return WAIT_FAILED;
  }
  // These references keep the objects alive during the wait, even if another thread closes a
  // handle meanwhile.
  Ref<Waitable> objects[MAXIMUM_WAIT_OBJECTS];
  if (!LookupWaitables(count, handles, objects)) return WAIT_FAILED;

  MessageQueue& q = EnsureQueue();
  const bool wantsPosted = (wakeMask & ~QS_SENDMESSAGE) != 0;
  Waitable::Target targets[MAXIMUM_WAIT_OBJECTS + 1];
  for (DWORD i = 0; i < count; ++i) targets[i] = {objects[i].get(), 0};
  targets[count] = {&q, MessageQueue::kSent | (wantsPosted ? MessageQueue::kPostedAny : 0)};

  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD remaining = ms;
    if (ms != INFINITE) {
      const ULONGLONG spent = GetTickCount64() - start;
      // Measured from the start, so wake-ups that only serve messages do not extend the wait:
      // after 120 of 500 ms, 380 remain.
      remaining = spent >= ms ? 0 : static_cast<DWORD>(ms - spent);
    }
    DWORD timerWait = (wakeMask & QS_TIMER) ? q.TimerTimeout() : INFINITE;
    // A timer due before the time-out counts as queue input: with 50 ms to the timer and 200 ms
    // allowed, the result is WAIT_OBJECT_0 + count and not WAIT_TIMEOUT.
    const bool timerFirst = timerWait < remaining;
    const std::uint32_t r = WaitAnyOrFd({targets, count + 1}, timerFirst ? timerWait : remaining, q.SourcesFd());
    if (r < count) return WAIT_OBJECT_0 + r;
    if (r == kWaitFailed) return WAIT_FAILED;
    if (r == kWaitTimedOut) {
      if (timerFirst) return WAIT_OBJECT_0 + count;
      return WAIT_TIMEOUT;
    }
    // Attached sources (the bus connection's incoming calls) are served like sent messages.
    bool served = q.ServeSources();
    served = q.ServeSent() || served;
    if (wantsPosted && q.HasPosted()) return WAIT_OBJECT_0 + count;
    // As on the original, a sent message wakes a wait whose mask names QS_SENDMESSAGE, so its caller can
    // look at what the message changed (the message itself has been served already).
    if ((wakeMask & QS_SENDMESSAGE) && served) return WAIT_OBJECT_0 + count;
  }
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc) {
  MessageQueue* q;
  if (hwnd) {
    WindowPtr w = OwnWindow(hwnd);
    if (!w) return 0;
    q = w->queue.get();
  } else {
    q = &EnsureQueue();
  }
  return q->SetTimer(hwnd, id, ms, proc);
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  // Searches the calling thread's queue only, so a timer of another thread's window is not found
  // and the call fails.
  MessageQueue* q = CurrentQueue();
  if (!q || !q->KillTimer(hwnd, id)) return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}
