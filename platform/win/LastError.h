#pragma once
#include "platform/win/WinTypes.h"

// Per thread, as the kit expects: every layer call that fails sets it.
DWORD GetLastError();
void SetLastError(DWORD error);

namespace kel::win {
// The Windows error number closest to a POSIX errno, for layer calls that fail in the C library.
DWORD ErrorFromErrno(int err);
// Sets the last error from errno (or the given value) and returns FALSE, for one-line failure returns.
BOOL FailWithErrno(int err);
BOOL Fail(DWORD error);
}  // namespace kel::win
