#pragma once
// Waiting on kernel objects: events, semaphores and threads (see Waitable.h for the rules the core keeps).
#include "platform/win/WinTypes.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED (ERROR_INVALID_HANDLE for a closed, invalid or non-waitable
// handle; ERROR_INVALID_THREAD_ID from a thread-local destructor that runs after the thread's wait state has
// gone, in this and every other wait of the layer). ms is milliseconds or INFINITE; 0 polls.
DWORD WaitForSingleObject(HANDLE handle, DWORD ms);
// waitAll FALSE: WAIT_OBJECT_0 + the lowest index signalled when the wait starts, else the first signalled
// later; only that object's signal is taken (auto-reset, semaphore count). waitAll TRUE: WAIT_OBJECT_0 once all
// are signalled together, taking every signal at once. WAIT_FAILED with ERROR_INVALID_PARAMETER for a count of
// 0 or more than MAXIMUM_WAIT_OBJECTS (or a handle given twice with waitAll), ERROR_INVALID_HANDLE as above.
// A handle closed while the wait runs does not end it: the object lives until the wait is over.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// Sleep(0) yields; INFINITE never returns.
void Sleep(DWORD ms);
