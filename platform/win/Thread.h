#pragma once
// Threads. A thread handle is signalled when the thread ends. Threads are detached: closing the handle of a
// running thread just lets it run on, and the thread object lives until both the thread and every handle or
// wait using it are gone.
#include <atomic>
#include <cstdint>

#include "platform/win/Event.h"
#include "platform/win/internal/Waitable.h"
#include "platform/win/WinTypes.h"

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID);

namespace kel::win {

class Thread final : public Waitable {
 public:
  Thread(DWORD id, bool suspended);
  DWORD Id() const { return id_; }
  DWORD ExitCode() const;
  // Lets a thread created suspended run; returns the previous suspend count (1 or 0).
  DWORD Resume();

 private:
  friend void* ThreadMain(void* start);
  bool IsSignalledLocked(std::uint32_t) const override { return ended_; }
  void WaitUntilResumed();
  void Finish(DWORD exitCode);

  const DWORD id_;
  bool ended_ = false;
  DWORD exitCode_ = STILL_ACTIVE;
  std::atomic<bool> suspended_;
  Event resumed_{true, false};
};

// Runs at the end of every thread the layer created, before the thread's handle is signalled: message queues
// use it to cancel what waits on them (threads made elsewhere clean up from a thread_local destructor).
// Set once by the layer itself.
void SetThreadEndHook(void (*hook)());

}  // namespace kel::win

// stackSize is honoured only when larger than the system default; flags: 0 or CREATE_SUSPENDED (plus
// STACK_SIZE_PARAM_IS_A_RESERVATION). threadId, if given, receives the new thread's identifier.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId);
// The C-runtime form: the handle as an integer, 0 on failure (errno set as well as the last error).
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(WINAPI* start)(void*), void* arglist,
                              unsigned initFlag, unsigned* threadId);
DWORD ResumeThread(HANDLE thread);  // (DWORD)-1 on failure
// Identifiers are unique for the life of the process and never 0; threads the layer did not create get one
// on first use.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// STILL_ACTIVE while the thread runs, then the value its start routine returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
