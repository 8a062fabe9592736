/*
 * Runs one thread that sleeps in epoll_wait, calls the handler of each ready descriptor, then runs
 * the tasks posted to it. Epoll carries a handler's id, looked up in a table that belongs to that
 * thread; other threads get in by queueing a task under a lock and writing to an eventfd. The
 * ServiceLoop object and the thread share one State, so the thread can finish its last pass after
 * the object is gone.
 */
#include "outside/LogSource/ServiceLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kel::logsource {

namespace {
constexpr std::uint64_t kTasksId = 0;  // the wake descriptor of posted tasks; handlers count from 1
constexpr int kEventsPerWait = 64;
}  // namespace

struct ServiceLoop::State {
  pid_t pid = ::getpid();
  int epoll = -1;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> quit{false};
  // Loop thread only. A handler removed while events are being handled is kept until they are, since it may
  // be the one running.
  std::unordered_map<std::uint64_t, std::unique_ptr<Handler>> handlers;
  std::vector<std::unique_ptr<Handler>> removed;
  std::uint64_t nextId = kTasksId + 1;
  std::mutex tasksLock;
  std::vector<std::function<void()>> tasks;  // under tasksLock

  ~State() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
  }

  void Signal() {
    std::uint64_t one = 1;
    // A write refused because the counter is at its limit loses nothing: the descriptor is then
    // readable and the wake-up already pending.
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

  void RunTasks() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(tasksLock);
      // Swapping the whole list out lets the tasks run without the lock, so a task may itself call
      // Post; what it posts runs in the next pass, which its Signal brings about.
      now.swap(tasks);
    }
    for (auto& task : now) task();
  }

  void Run() {
    pthread_setname_np(pthread_self(), "kel-logsource");
    epoll_event events[kEventsPerWait];
    while (!quit.load(std::memory_order_acquire)) {
      int n = ::epoll_wait(epoll, events, kEventsPerWait, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // only a broken epoll descriptor fails this way; nothing could be served any more
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kTasksId) {
          std::uint64_t count;
          // Reading resets the counter to zero, so three posts before this read cost one wake-up.
          // It must come before RunTasks: a task queued after the swap there then leaves the
          // descriptor readable again.
          [[maybe_unused]] ssize_t got = ::read(wake, &count, sizeof count);
          continue;
        }
        auto it = handlers.find(id);
        if (it != handlers.end()) (*it->second)(events[i].events);
      }
      RunTasks();
      removed.clear();
    }
  }
};

ServiceLoop::ServiceLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<ServiceLoop> ServiceLoop::Acquire() {
  // Never destroyed: a source that is itself a static object may let go of the loop during exit.
  static auto* lock = new std::mutex;
  static auto* current = new std::weak_ptr<ServiceLoop>;
  std::lock_guard guard(*lock);
  if (auto loop = current->lock(); loop && !loop->Inherited()) return loop;
  auto state = std::make_shared<State>();
  state->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->epoll < 0 || state->wake < 0) return nullptr;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kTasksId;
  if (::epoll_ctl(state->epoll, EPOLL_CTL_ADD, state->wake, &e) != 0) return nullptr;
  try {
    state->thread = std::thread([state] { state->Run(); });
  } catch (...) {
    return nullptr;
  }
  std::shared_ptr<ServiceLoop> loop(new ServiceLoop(state));
  *current = loop;
  return loop;
}

ServiceLoop::~ServiceLoop() {
  if (Inherited()) {
    // The thread is the parent's and the epoll set is shared with it: nothing here may be ended or joined.
    new std::shared_ptr<State>(std::move(state_));
    return;
  }
  state_->quit.store(true, std::memory_order_release);
  // epoll_wait has no timeout, so without this write an idle thread would not look at quit again;
  // hence quit is set first.
  state_->Signal();
  if (OnLoopThread()) {
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
}

std::uint64_t ServiceLoop::Add(int fd, std::uint32_t events, Handler handler) {
  // Ids count up and are not reused, so an event fetched for a removed handler cannot reach a new
  // one on the same descriptor number.
  const std::uint64_t id = state_->nextId++;
  epoll_event e{};
  e.events = events;
  e.data.u64 = id;
  if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &e) != 0) return 0;
  state_->handlers.emplace(id, std::make_unique<Handler>(std::move(handler)));
  return id;
}

void ServiceLoop::Remove(std::uint64_t id, int fd) {
  ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, fd, nullptr);
  auto it = state_->handlers.find(id);
  if (it == state_->handlers.end()) return;
  // Moving the pointer leaves the function object where it is, so a handler that removes itself
  // keeps its captures until the pass ends.
  state_->removed.push_back(std::move(it->second));
  state_->handlers.erase(it);
}

void ServiceLoop::Watch(std::uint64_t id, int fd, std::uint32_t events) {
  epoll_event e{};
  e.events = events;
  // EPOLL_CTL_MOD replaces the stored data along with the events, so the id must be given again.
  e.data.u64 = id;
  ::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, fd, &e);
}

void ServiceLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->tasksLock);
    state_->tasks.push_back(std::move(fn));
  }
  state_->Signal();
}

void ServiceLoop::Call(const std::function<void()>& fn) {
  if (OnLoopThread()) {
    fn();
    return;
  }
  std::mutex lock;
  std::condition_variable ran;
  bool done = false;
  Post([&] {
    fn();
    // Notifying under the lock keeps the caller from returning, and destroying ran, while
    // notify_one still uses it.
    std::lock_guard guard(lock);
    done = true;
    ran.notify_one();
  });
  std::unique_lock guard(lock);
  ran.wait(guard, [&] { return done; });
}

bool ServiceLoop::Inherited() const { return state_->pid != ::getpid(); }

bool ServiceLoop::OnLoopThread() const { return std::this_thread::get_id() == state_->thread.get_id(); }

}  // namespace kel::logsource
