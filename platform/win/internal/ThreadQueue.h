#pragma once
// Inside the layer: a thread's message queue, and a message sent to it from another thread.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/win/MessageQueue.h"
#include "platform/win/internal/Waitable.h"
#include "platform/win/internal/WindowObject.h"

namespace kel::win {

// One cross-thread SendMessage; signalled when handled or cancelled.
class SentMessage final : public Waitable {
 public:
  SentMessage(WindowPtr w, UINT msg, WPARAM wp, LPARAM lp) : window(std::move(w)), message(msg), wParam(wp), lParam(lp) {}
  // Once: the result, and the error the sender sees (0 when handled).
  void Complete(LRESULT result, DWORD error);
  LRESULT Result(DWORD* error) const;

  const WindowPtr window;
  const UINT message;
  const WPARAM wParam;
  const LPARAM lParam;

 private:
  bool IsSignalledLocked(std::uint32_t) const override { return done_; }
  bool done_ = false;
  LRESULT result_ = 0;
  DWORD error_ = 0;
};

class MessageQueue final : public Waitable {
 public:
  // Wait masks: what the owner waits for.
  static constexpr std::uint32_t kSent = 1;
  static constexpr std::uint32_t kPostedAny = 2;  // any posted message or quit
  static constexpr std::uint32_t kPostedNew = 4;  // a message posted since the last scan that found none

  explicit MessageQueue(DWORD threadId) : threadId_(threadId) {}
  ~MessageQueue() override;
  DWORD ThreadId() const { return threadId_; }

  // Any thread. False when the queue's thread has ended or the window is destroyed.
  bool PushSent(Ref<SentMessage> m);
  bool Post(const MSG& m, Window* w);
  void PostQuit(int exitCode);

  // Owner thread.
  bool ServeSent();  // true if it handled any
  // The next posted message matching the filter, else a due timer, else the quit; false when none.
  bool TakePosted(MSG* out, HWND filter, UINT min, UINT max, bool remove);
  bool HasPostedLocked() const { return !posted_.empty() || quit_; }
  bool HasPosted() const;
  // Milliseconds until the next timer is due (0 if one is), or INFINITE.
  DWORD TimerTimeout() const;
  void AddWindow(WindowPtr w);
  std::vector<HWND> Windows() const;
  bool HasWindows() const;  // whether anything can be sent to this thread
  void OnWindowDestroyed(Window* w);
  UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc);
  bool KillTimer(HWND hwnd, UINT_PTR id);
  // The descriptor for foreign loops: an epoll set of the posted/sent eventfd, the timerfd and SourcesFd().
  int EventFd();
  // Owner thread only: attached descriptors and what serves them (see AttachQueueSource).
  int AttachSource(int fd, std::function<void()> serve);
  bool DetachSource(int id);
  bool ServeSources();  // true if a source was ready and served
  int SourcesFd() const { return sourcesFd_; }  // -1 while nothing is attached
  // The thread is ending: refuse new messages, cancel waiting senders, destroy the windows.
  void Shutdown();

 private:
  struct Timer {
    HWND hwnd;
    UINT_PTR id;
    ULONGLONG interval;
    ULONGLONG due;
    TIMERPROC proc;
  };

  bool IsSignalledLocked(std::uint32_t mask) const override;
  void UpdateFdLocked();
  void UpdateTimerFdLocked();

  const DWORD threadId_;
  bool alive_ = true;
  std::deque<Ref<SentMessage>> sent_;
  std::deque<MSG> posted_;
  bool quit_ = false;
  int quitCode_ = 0;
  std::uint64_t postedSeq_ = 0;
  std::uint64_t scannedSeq_ = 0;
  std::vector<Timer> timers_;
  UINT_PTR nextThreadTimerId_ = 1;
  std::vector<WindowPtr> windows_;
  int fd_ = -1;       // epoll set handed to foreign loops
  int postFd_ = -1;   // eventfd: readable while sent or posted work or a quit waits
  int timerFd_ = -1;  // timerfd: armed for the next due timer
  bool fdSet_ = false;
  // Owner thread only, no lock: the attached sources by id, and their epoll set.
  struct Source {
    int fd;
    std::shared_ptr<std::function<void()>> serve;
  };
  std::map<int, Source> sources_;
  int nextSourceId_ = 1;
  int sourcesFd_ = -1;
};

// The calling thread's queue, or null when it has none.
MessageQueue* CurrentQueue();
// The calling thread's queue, made when missing.
MessageQueue& EnsureQueue();

}  // namespace kel::win
