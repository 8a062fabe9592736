/*
 * Queues a job on the thread's current CallerScope, or runs it at once without one.
 */
#include "platform/bus/AfterReply.h"

#include <utility>

#include "platform/bus/internal/Stub.h"

namespace kel::bus {

void AfterReply(std::function<void()> job) {
  if (CallerScope* scope = CallerScope::Current()) {
    scope->Defer(std::move(job));
    return;
  }
  job();
}

}  // namespace kel::bus
