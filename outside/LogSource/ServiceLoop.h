#pragma once
// The one thread that serves every log source of the process: it waits on each source's listening sockets,
// its control connections and timer, and on the readers whose socket was full, so that a source costs no
// thread of its own. It sleeps in epoll_wait until one of them is ready and never wakes on a timer of its own.
// Started by the first source, ended when the last one lets go. A child made by fork has no such thread:
// its first source starts one of its own, and a loop it inherited must be neither used nor ended there.
//
// Ownership: the loop's descriptors, its table of handlers and its posted tasks are the loop's (the table is
// touched on the loop thread only, the task queue under its lock). The descriptors a handler watches stay
// the owner's, who keeps them open until it has removed them.
#include <cstdint>
#include <functional>
#include <memory>

namespace kel::logsource {

class ServiceLoop {
 public:
  // Runs on the loop thread with the epoll events that are ready. It may add and remove handlers, its own
  // included; one removed is not called again, not even for events already fetched.
  using Handler = std::function<void(std::uint32_t events)>;

  // The process's loop; null when its thread or descriptors could not be made.
  static std::shared_ptr<ServiceLoop> Acquire();
  // Ends the thread. On the loop thread itself (the last source let go from inside a handler) the thread
  // ends once that handler returns. In a forked child, an inherited loop is left as it is.
  ~ServiceLoop();
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  // Loop thread only. The id names the handler in Watch and Remove; 0 when epoll refused the descriptor.
  std::uint64_t Add(int fd, std::uint32_t events, Handler handler);
  void Remove(std::uint64_t id, int fd);
  // Any thread: changes the events that wake the handler of fd, which must still be open (it may have been
  // removed: then nothing happens).
  void Watch(std::uint64_t id, int fd, std::uint32_t events);

  // Runs fn on the loop thread and returns once it has run; on the loop thread, at once.
  void Call(const std::function<void()>& fn);
  // Runs fn on the loop thread after the events being handled; any thread. Tasks run in the order posted.
  void Post(std::function<void()> fn);
  bool OnLoopThread() const;
  // Whether this is the loop of the process this one was forked from.
  bool Inherited() const;

 private:
  struct State;
  explicit ServiceLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object (see above)
};

}  // namespace kel::logsource
