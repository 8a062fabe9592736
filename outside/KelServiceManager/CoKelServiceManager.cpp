#include "outside/KelServiceManager/CoKelServiceManager.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>

#include "outside/KelServiceManager/ErrorLogFile.h"
#include "outside/KelServiceManager/ErrorRecordJson.h"
#include "platform/com/ComPtr.h"

namespace kel::servicemanager {

namespace {

struct State {
  std::mutex lock;
  bool initialized = false;
  bool started = false;
  ComPtr<IKelServiceManagerImpl> callback;
  std::u16string registryKey;
};

// Never destroyed: an executable's callback may still be held when the process exits, and releasing it
// from a static destructor could call into a module that is already gone.
State& Shared() {
  static State* state = new State;
  return *state;
}

}  // namespace

HRESULT CoKelServiceManager::Initialize(IKelServiceManagerImpl* pImpl, BSTR bstrRegistryKey) {
  try {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.initialized) return E_UNEXPECTED;
    s.registryKey = bstrRegistryKey ? std::u16string(bstrRegistryKey, SysStringLen(bstrRegistryKey)) : u"";
    s.callback = ComPtr<IKelServiceManagerImpl>::Share(pImpl);
    s.initialized = true;
    com::ThisModule().Lock();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CoKelServiceManager::Terminate() {
  Stop();
  ComPtr<IKelServiceManagerImpl> callback;
  {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.initialized) return S_OK;
    callback = std::move(s.callback);
    s.registryKey.clear();
    s.initialized = false;
  }
  callback.Reset();  // outside the lock: the release may run the executable's code
  com::ThisModule().Unlock();
  return S_OK;
}

HRESULT CoKelServiceManager::Start() {
  {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.initialized) return E_UNEXPECTED;
    if (s.started) return S_FALSE;
    s.started = true;
  }
  Report(KEL_SERVICE_RUNNING);
  return S_OK;
}

HRESULT CoKelServiceManager::Stop() {
  {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.started) return S_FALSE;
    s.started = false;
  }
  Report(KEL_SERVICE_STOPPED);
  return S_OK;
}

// The callback is called without the lock held; what it answers does not change the service's state.
HRESULT CoKelServiceManager::Report(LONG status) {
  ComPtr<IKelServiceManagerImpl> callback;
  {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    callback = s.callback;
  }
  if (!callback) return S_FALSE;
  return callback->StatusReport(static_cast<IKelServiceManager*>(this), status);
}

HRESULT CoKelServiceManager::LogError(IKelErrorRecord* pRecord) {
  if (!pRecord) return E_POINTER;
  try {
    errorlog::RecordOrigin origin;
    origin.pid = static_cast<long>(::getpid());
    origin.process = program_invocation_short_name;
    {
      State& s = Shared();
      std::lock_guard<std::mutex> guard(s.lock);
      origin.service = s.registryKey;
    }
    return errorlog::AppendLine(errorlog::ErrorLogPath(), errorlog::FormatRecord(pRecord, origin));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace kel::servicemanager
