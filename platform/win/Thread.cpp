/*
 * Runs Windows-style threads on detached pthreads. CreateThread and _beginthreadex both go through
 * StartThread, which makes a Thread, registers a handle for it and passes a second reference to
 * ThreadMain in a heap-allocated StartInfo. ThreadMain waits for a resume if needed, runs the
 * routine and the end hook, and last calls Finish, which stores the exit code and wakes the
 * waiters.
 */
#include "platform/win/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/win/Handle.h"
#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

// Starts at 1 because 0 in t_threadId means that no identifier has been assigned yet.
std::atomic<DWORD> g_nextThreadId{1};
std::atomic<void (*)()> g_threadEndHook{nullptr};
thread_local DWORD t_threadId = 0;

// Its reference keeps the Thread alive while it runs, even after the handle is closed.
struct StartInfo {
  Ref<Thread> thread;
  LPTHREAD_START_ROUTINE start;
  void* parameter;
};

}  // namespace

void SetThreadEndHook(void (*hook)()) { g_threadEndHook.store(hook); }

Thread::Thread(DWORD id, bool suspended) : id_(id), suspended_(suspended) {}

DWORD Thread::ExitCode() const {
  std::lock_guard g(lock_);
  return exitCode_;
}

DWORD Thread::Resume() {
  // The exchange lets just one of several concurrent callers see true and set the event.
  if (!suspended_.exchange(false)) return 0;
  resumed_.Set();
  return 1;
}

void Thread::WaitUntilResumed() {
  if (!suspended_.load()) return;
  Waitable::Target t{&resumed_, 0};
  WaitAny({&t, 1}, INFINITE);
}

void Thread::Finish(DWORD exitCode) {
  // Declared before the guard, so it is destroyed after lock_ is released.
  WakeList wake;
  std::lock_guard g(lock_);
  // Both fields change under one lock, so whoever sees the thread as ended also reads its final
  // code.
  exitCode_ = exitCode;
  ended_ = true;
  WakeWaitersLocked(wake);
}

void* ThreadMain(void* p) {
  std::unique_ptr<StartInfo> start(static_cast<StartInfo*>(p));
  Thread& self = *start->thread;
  t_threadId = self.Id();
  self.WaitUntilResumed();
  const DWORD code = start->start(start->parameter);
  if (auto hook = g_threadEndHook.load()) hook();
  self.Finish(code);
  return nullptr;
}

namespace {

HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE routine, void* parameter, DWORD flags,
                   DWORD* threadId, int* err) {
  if (!routine) {
    *err = EINVAL;
    kel::win::Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const DWORD id = g_nextThreadId.fetch_add(1);
  auto thread = MakeRef<Thread>(id, (flags & CREATE_SUSPENDED) != 0);
  Ref<Thread> forHandle = thread;
  // Registered before the pthread exists, so a failure here leaves no running thread behind.
  HANDLE h = InsertHandle(std::move(forHandle));
  if (!h) {
    *err = EMFILE;
    return nullptr;
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  std::size_t defaultStack = 0;
  pthread_attr_getstacksize(&attr, &defaultStack);
  if (stackSize > defaultStack) pthread_attr_setstacksize(&attr, stackSize);

  auto* start = new StartInfo{std::move(thread), routine, parameter};
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // ThreadMain never ran, so the StartInfo still belongs to this function. Closing the handle
    // drops the other reference.
    delete start;
    CloseHandle(h);
    *err = rc;
    // EAGAIN is reported as ENOMEM for the last error only; err keeps the original code, which
    // _beginthreadex puts in errno.
    kel::win::FailWithErrno(rc == EAGAIN ? ENOMEM : rc);
    return nullptr;
  }
  if (threadId) *threadId = id;
  return h;
}

}  // namespace
}  // namespace kel::win

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId) {
  int err = 0;
  return kel::win::StartThread(stackSize, start, parameter, flags, threadId, &err);
}

std::uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(WINAPI* start)(void*), void* arglist,
                              unsigned initFlag, unsigned* threadId) {
  int err = 0;
  DWORD id = 0;
  HANDLE h = kel::win::StartThread(stackSize, start, arglist, initFlag, &id, &err);
  if (!h) {
    errno = err;
    return 0;
  }
  if (threadId) *threadId = id;
  return reinterpret_cast<std::uintptr_t>(h);
}

DWORD ResumeThread(HANDLE thread) {
  auto t = kel::win::LookupHandleAs<kel::win::Thread>(thread);
  if (!t) return static_cast<DWORD>(-1);
  return t->Resume();
}

DWORD GetCurrentThreadId() {
  // Reached with 0 on threads that did not start in ThreadMain; they draw from the same counter.
  if (kel::win::t_threadId == 0) kel::win::t_threadId = kel::win::g_nextThreadId.fetch_add(1);
  return kel::win::t_threadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = kel::win::LookupHandleAs<kel::win::Thread>(thread);
  if (!t) return FALSE;
  if (!exitCode) return kel::win::Fail(ERROR_INVALID_PARAMETER);
  *exitCode = t->ExitCode();
  return TRUE;
}
