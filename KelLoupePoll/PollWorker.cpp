/*
 * Runs one monitor binding on a thread of its own and settles with the waiting client whether that
 * worker is kept. Start creates the shared object and gives the thread its own reference; Run
 * parses, binds and advises, then publishes the outcome through Report, which wakes
 * WaitUntilBound. Both take lock_ and look at state_, so whichever comes first decides between a
 * finished and an abandoned binding. Stop ends the message loop with WM_QUIT, and Run undoes the
 * connection in its own apartment.
 */
#include "KelLoupePoll/PollWorker.h"

#include "platform/com/Apartment.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Module.h"
#include "platform/com/Moniker.h"
#include "platform/win/Event.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"
#include "platform/win/Wait.h"

namespace kel::loupe {

using kel::win::CriticalSectionLock;

PollWorker::PollWorker(std::u16string displayName, ComPtr<IDispatch> sink)
    : displayName_(std::move(displayName)), sink_(std::move(sink)) {}

HRESULT PollWorker::Start(std::u16string displayName, ComPtr<IDispatch> sink, std::shared_ptr<PollWorker>* worker) {
  std::shared_ptr<PollWorker> self;
  try {
    self = std::make_shared<PollWorker>(std::move(displayName), std::move(sink));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  self->bound_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!self->bound_) return HRESULT_FROM_WIN32(GetLastError());
  // The thread owns a reference of its own, handed over through the parameter.
  auto* parameter = new (std::nothrow) std::shared_ptr<PollWorker>(self);
  if (!parameter) return E_OUTOFMEMORY;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &PollWorker::ThreadMain, parameter, 0, &id);
  if (!thread) {
    DWORD error = GetLastError();
    // No thread exists to take this over; on success ThreadMain deletes it instead.
    delete parameter;
    return HRESULT_FROM_WIN32(error);
  }
  self->thread_.Reset(thread);
  self->threadId_ = id;
  *worker = std::move(self);
  return S_OK;
}

DWORD WINAPI PollWorker::ThreadMain(LPVOID parameter) {
  // The library stays loaded while its thread runs, however long an abandoned binding takes.
  kel::com::ModuleLock moduleLock;
  // Declared after the module lock and so destroyed before it: if this is the last reference, the
  // worker is torn down while the library is still held.
  std::shared_ptr<PollWorker> self = std::move(*static_cast<std::shared_ptr<PollWorker>*>(parameter));
  delete static_cast<std::shared_ptr<PollWorker>*>(parameter);
  self->Run();
  return 0;
}

void PollWorker::Run() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    // Wakes the waiter with the failure; a failed initialization must not be balanced by
    // CoUninitialize, hence the early return.
    Report(hr, nullptr);
    return;
  }
  {
    // The queue exists before anyone is told the worker runs, so Stop's quit message always has a target.
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);

    ComPtr<IBindCtx> context;
    ComPtr<IMoniker> moniker;
    ComPtr<IKelLoupe> monitor;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    hr = CreateBindCtx(0, context.Put());
    if (SUCCEEDED(hr)) {
      ULONG eaten = 0;
      hr = MkParseDisplayName(context.get(), displayName_.c_str(), &eaten, moniker.Put());
    }
    if (SUCCEEDED(hr)) hr = moniker->BindToObject(context.get(), nullptr, IID_PPV_ARGS(monitor.Put()));
    if (SUCCEEDED(hr)) {
      monitor->put_StatusEvents(0);  // status items arrive as ordinary items; the answer does not matter
      ComPtr<IConnectionPointContainer> container;
      hr = monitor->QueryInterface(IID_PPV_ARGS(container.Put()));
      if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IKelLoupeEvents, point.Put());
      if (SUCCEEDED(hr)) hr = point->Advise(sink_.get(), &cookie);
    }

    // An abandoned or failed binding skips the loop but still falls through to the cleanup below,
    // so a sink advised after the deadline is unadvised again.
    if (Report(hr, monitor) && SUCCEEDED(hr)) {
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }
    {
      // Withdrawn before the teardown, so Monitor() stops handing out references first; the
      // pointers below are then released before CoUninitialize ends the apartment.
      CriticalSectionLock lock(lock_);
      monitor_ = nullptr;
      state_ = State::Ended;
    }
    if (cookie != 0) point->Unadvise(cookie);
    point = nullptr;
    monitor = nullptr;
    moniker = nullptr;
    context = nullptr;
  }
  CoUninitialize();
}

bool PollWorker::Report(HRESULT hr, const ComPtr<IKelLoupe>& monitor) {
  CriticalSectionLock lock(lock_);
  if (state_ == State::Abandoned) return false;
  result_ = hr;
  if (SUCCEEDED(hr)) {
    monitor_ = monitor;
    state_ = State::Running;
  } else {
    state_ = State::Ended;
  }
  SetEvent(bound_.get());
  return true;
}

HRESULT PollWorker::WaitUntilBound(DWORD ms) {
  DWORD waited = WaitForSingleObject(bound_.get(), ms);
  DWORD error = waited == WAIT_FAILED ? GetLastError() : 0;
  CriticalSectionLock lock(lock_);
  // The state decides, not the wait's result: with ms = 5000, a successful Report that gets the
  // lock just after the wait times out has already set Running, and its result is returned instead
  // of a time-out.
  if (state_ == State::Binding) {
    // Nobody will stop it later: it stops itself once its binding returns.
    state_ = State::Abandoned;
    return waited == WAIT_FAILED ? HRESULT_FROM_WIN32(error) : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  return result_;
}

ComPtr<IKelLoupe> PollWorker::Monitor() {
  CriticalSectionLock lock(lock_);
  return state_ == State::Running ? monitor_ : nullptr;
}

void PollWorker::Stop(DWORD ms) {
  if (!thread_) return;
  PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
  WaitForSingleObject(thread_.get(), ms);
  // Closing the handle does not end the thread, which keeps the worker alive through its own
  // reference; a second Stop returns at the check above.
  thread_.Reset();
  threadId_ = 0;
}

}  // namespace kel::loupe
