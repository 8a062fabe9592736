#pragma once
// Time-outs of calls over the bus, and the one knob for them.
//
// A call that waits for its reply gives up after its time-out with RPC_E_TIMEOUT, so no caller hangs on a
// server that stopped answering; the bus itself tells us at once when the server has gone
// (RPC_E_DISCONNECTED). Event calls that want no answer (a sink's member with only [in] parameters, invoked
// without a result) are sent one-way and never wait.
#include "platform/win/WinTypes.h"

namespace kel::bus {

inline constexpr DWORD kCallTimeoutMs = 10000;      // a method call on a remote object
inline constexpr DWORD kEventCallTimeoutMs = 2000;  // an event that waits for its sink's answer
// Activation: the bus starts the server and the server registers its class within this time, else
// CO_E_SERVER_EXEC_FAILURE.
inline constexpr DWORD kActivationTimeoutMs = 5000;
// A server that revokes its last class serves the objects it still has handed out for at most this long, then
// leaves all the same: a server told to stop (SIGTERM) must not wait for clients that hold it for hours.
// KEL_LEAVING_SERVE_MS changes it (platform/win/TimeSetting.h).
inline constexpr DWORD kLeavingServeMs = 10000;

// Process-wide: the time-out of method calls (0 restores kCallTimeoutMs). Event calls keep the shorter of
// the two.
void SetCallTimeout(DWORD ms);
DWORD CallTimeout();
DWORD EventCallTimeout();

}  // namespace kel::bus
