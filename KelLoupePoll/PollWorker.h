#pragma once
// The poll adapter's worker: a thread in its own single-threaded apartment that binds a monitor by display
// name, advises the sink on it and pumps messages, so the monitor's events reach the sink there.
//
// The worker and the poll object share this object. A worker whose Connect gave up waiting is abandoned: it
// finishes its binding on its own, releases everything it obtained without entering its message loop, and
// ends without touching the poll object again.
#include <memory>
#include <string>

#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "interfaces/KelLoupe.h"
#include "platform/win/CriticalSection.h"
#include "platform/win/UniqueHandle.h"

namespace kel::loupe {

class PollWorker : public std::enable_shared_from_this<PollWorker> {
 public:
  // Starts a worker that binds displayName and advises sink on the monitor. The system error as an HRESULT
  // when the thread cannot be started.
  static HRESULT Start(std::u16string displayName, ComPtr<IDispatch> sink, std::shared_ptr<PollWorker>* worker);

  PollWorker(std::u16string displayName, ComPtr<IDispatch> sink);
  PollWorker(const PollWorker&) = delete;
  PollWorker& operator=(const PollWorker&) = delete;

  // Waits at most ms for the binding to end and returns its result: S_OK once the sink is advised and the
  // worker pumps messages, the failed step's HRESULT otherwise. Past the deadline the worker is abandoned
  // and the result is HRESULT_FROM_WIN32(ERROR_TIMEOUT). Called once, by the thread that started it.
  HRESULT WaitUntilBound(DWORD ms);

  // The bound monitor while the worker runs its message loop, else null. Callers keep their use short and
  // never release the last reference: the monitor belongs to the worker's apartment.
  ComPtr<IKelLoupe> Monitor();
  IDispatch* Sink() const { return sink_.get(); }

  // Tells a running worker to end (it unadvises and releases the monitor on its own thread) and waits for it
  // at most ms. A worker that outlasts the wait ends later by itself.
  void Stop(DWORD ms);

 private:
  enum class State { Binding, Running, Abandoned, Ended };

  static DWORD WINAPI ThreadMain(LPVOID parameter);
  void Run();
  // Records the binding's outcome and wakes WaitUntilBound; false when the worker was abandoned meanwhile.
  bool Report(HRESULT hr, const ComPtr<IKelLoupe>& monitor);

  const std::u16string displayName_;
  const ComPtr<IDispatch> sink_;
  kel::win::UniqueHandle bound_;  // manual-reset: the binding has ended, one way or the other
  kel::win::UniqueHandle thread_;
  DWORD threadId_ = 0;

  kel::win::CriticalSection lock_;  // the state, the result and the monitor reference
  State state_ = State::Binding;
  HRESULT result_ = E_FAIL;
  ComPtr<IKelLoupe> monitor_;
};

}  // namespace kel::loupe
