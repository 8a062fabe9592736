#pragma once
// The fixed waits of the kit that the environment may change: a test shortens them to keep the suite quick,
// a user on a slow machine lengthens them. Each is a KEL_*_MS variable holding milliseconds, and each site
// keeps its own default, which applies when the variable is unset or empty:
//   KEL_IDLE_EXIT_MS           5000   a local server ends this long after its last client (common/IdleShutdown.h)
//   KEL_PIPE_REPLY_TIMEOUT_MS  5000   a control exchange waits this long for the source's reply (NamedPipe.h)
//   KEL_CONNECT_TIMEOUT_MS     5000   the poll adapter's Connect waits this long for its binding
//   KEL_LEAVING_SERVE_MS      10000   a server that leaves still serves what its clients hold (bus/BusCall.h)
#include "platform/win/WinTypes.h"

namespace kel::win {

// The variable's value, or defaultMs. A value that is not a whole number of milliseconds is said once on
// standard error and the default is used. Read on every call, so a test that changes the environment is
// obeyed.
DWORD MillisecondsSetting(const char* variable, DWORD defaultMs);

}  // namespace kel::win
