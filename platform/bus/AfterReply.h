#pragma once
// Work that the caller of an incoming call does not wait for: a server method that must do something its
// result does not depend on (write a log line, publish an item) hands it over here, so the reply leaves first
// and the caller goes on while the server does it.
#include <functional>

namespace kel::bus {

// On a thread serving an incoming bus call: job runs on this thread once the call's reply has been sent (for
// a call that wants none, once it has been served), before the thread serves anything else, whether or not the
// reply reached the caller. Jobs run in the order they were handed over. Outside such a call (a call from
// inside the process, none running) it runs at once, before AfterReply returns. A job must not throw; what it
// throws all the same is dropped.
void AfterReply(std::function<void()> job);

}  // namespace kel::bus
