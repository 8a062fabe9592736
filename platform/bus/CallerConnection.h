#pragma once
// Which client connection an incoming call came from, and word when that connection leaves the bus: for a
// server object that keeps something per client (a subscription, a lock) and must let it go when the client
// ends without saying so (it crashed, was killed, forgot). The bus layer already releases the references a
// gone connection held; what an object keeps of its own by the caller's name is its own to end.
//
// A client's connection is the connection of the client thread that made the call (every thread has its
// own), named by the unique name the bus gave it (":1.42"): it goes when that thread or process ends, or when
// its daemon closes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/com/Unknown.h"

namespace kel::bus {

class Connection;

// On the thread serving an incoming bus call: the unique bus name of the connection it came from. Empty
// outside such a call (a call from inside the process, or none running). A call served while an outgoing
// call waits sees its own caller; the outer one's comes back when it returns.
std::string CallerConnection();

// The process of a client connection, as the bus daemon knows it (every thread of a client process has a
// connection of its own: this tells two threads of one client from two clients); 0 when it cannot say (no bus
// on this thread, no such connection). Asks the daemon: for the calls that must know, not for every call.
int ConnectionProcessId(const std::string& connection);

// The unique bus name of the connection that serves object when it is a proxy of another process's object
// (for a ConnectionWatch on that process: a client that must know when its server leaves); empty for an
// object of this process.
std::string ServingConnection(IUnknown* object);

// Runs onGone once, when the bus reports that connection gone (or this thread's connection to the bus
// breaks: the daemon went away, and every peer with it). Made and destroyed on one thread, which has
// a bus connection (in practice: the thread serving a call from that connection). onGone runs on that
// thread from the bus's serving step (its message loop), never inside the constructor; when the
// connection has gone already, right after the incoming call being served (else at the next serving step).
// Destroying the watch first cancels it, also from inside another watch's onGone. A thread without a bus
// connection gets an empty watch that never runs.
class ConnectionWatch {
 public:
  ConnectionWatch() = default;
  ConnectionWatch(const std::string& connection, std::function<void()> onGone);
  ~ConnectionWatch();
  ConnectionWatch(ConnectionWatch&& other) noexcept;
  ConnectionWatch& operator=(ConnectionWatch&& other) noexcept;
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  explicit operator bool() const { return token_ != 0; }

 private:
  void Cancel();

  std::weak_ptr<Connection> connection_;
  std::uint64_t token_ = 0;
};

}  // namespace kel::bus
