#pragma once
// Inside the bus layer: the far side of a proxy. Runs one incoming call on the connection's thread against
// the exported object it names, and answers it (unless the caller wants no reply).
#include "platform/bus/internal/Connection.h"

namespace kel::bus {

void Dispatch(Connection& connection, sd_bus_message* call);

// While it lives, CallerConnection() on this thread names sender (which must outlive it).
class CallerScope {
 public:
  explicit CallerScope(const char* sender);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const char* previous_;
};

// Answers org.freedesktop.DBus.Introspectable.Introspect for any path under the object root.
void ReplyWithObjectXml(Connection& connection, sd_bus_message* call);

}  // namespace kel::bus
