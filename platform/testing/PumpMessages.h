#pragma once
// Waiting on the calling thread's own apartment: its messages are dispatched while the test waits, so the
// events and window messages it is waiting for can arrive.
#include <chrono>
#include <functional>

namespace kel::testing {

// Pumps the calling thread's messages until cond holds or the deadline passes; the final cond().
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace kel::testing
