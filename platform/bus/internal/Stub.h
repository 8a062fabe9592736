#pragma once
// Inside the bus layer: the far side of a proxy. Runs one incoming call on the connection's thread against
// the exported object it names, and answers it (unless the caller wants no reply).
#include <functional>
#include <vector>

#include "platform/bus/internal/Connection.h"

namespace kel::bus {

void Dispatch(Connection& connection, sd_bus_message* call);

// One incoming call on this thread: while it lives, CallerConnection() names sender (which must outlive it)
// and AfterReply gathers its jobs. Made before the call is served and ended after its reply was sent: its end
// puts the outer call's scope back (a call served while an outgoing call waits), then runs the jobs.
class CallerScope {
 public:
  explicit CallerScope(const char* sender);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

  static CallerScope* Current();
  const char* Sender() const { return sender_; }
  void Defer(std::function<void()> job) { afterReply_.push_back(std::move(job)); }

 private:
  const char* sender_;
  CallerScope* outer_;
  std::vector<std::function<void()>> afterReply_;
};

// Answers org.freedesktop.DBus.Introspectable.Introspect for any path under the object root.
void ReplyWithObjectXml(Connection& connection, sd_bus_message* call);

}  // namespace kel::bus
