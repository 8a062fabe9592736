#include "outside/KelServiceManager/CoKelServiceManager.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "common/CoKelErrorInfo.h"
#include "outside/KelServiceManager/ErrorLogFile.h"
#include "outside/KelServiceManager/ErrorRecordJson.h"
#include "outside/KelServiceManager/RecordPublisher.h"
#include "platform/com/ComPtr.h"

namespace kel::servicemanager {

namespace {

struct State {
  std::mutex lock;
  bool initialized = false;
  bool started = false;
  ComPtr<IKelServiceManagerImpl> callback;
  std::u16string registryKey;
  // Set while started with a key whose source this process could open; LogError publishes through a copy
  // taken under the lock, so the last holder ends the source.
  std::shared_ptr<RecordPublisher> publisher;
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
    s.registryKey = std::u16string(BstrView(bstrRegistryKey));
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
  std::u16string sourceName;
  {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.initialized) return E_UNEXPECTED;
    if (s.started) return S_FALSE;
    s.started = true;
    sourceName = RecordPublisher::SourceNameOf(s.registryKey);
  }
  if (!sourceName.empty()) StartPublishing(sourceName);
  Report(KEL_SERVICE_RUNNING);
  return S_OK;
}

// The source is opened outside the lock (it makes pipes and threads); a Stop in between wins.
void CoKelServiceManager::StartPublishing(const std::u16string& sourceName) {
  std::unique_ptr<RecordPublisher> opened;
  HRESULT hr = RecordPublisher::Open(sourceName, &opened);
  if (FAILED(hr)) {
    WarnNotPublishing(sourceName, hr);
    return;
  }
  std::shared_ptr<RecordPublisher> publisher(std::move(opened));  // one not taken ends after the lock is let go
  State& s = Shared();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.started && !s.publisher) s.publisher = std::move(publisher);
}

// One record in the log file (and on no source): this process's records stay in the log file only.
void CoKelServiceManager::WarnNotPublishing(const std::u16string& sourceName, HRESULT why) {
  try {
    ComPtr<CoKelErrorInfo> warning;
    if (FAILED(CoKelErrorInfo::Create(&warning))) return;
    warning->SetInfo(kRaisedCategory, kSourceNotOpened, why);
    warning->ResetAndAddEntry(CLSID_KelServiceManager, IID_IKelServiceManager, u"Start", u"CoKelServiceManager.cpp",
                              __LINE__, u"Open log source");
    warning->AddProperty(u"Source Name", sourceName);
    LogError(warning.As<IKelErrorRecord>().get());
  } catch (const std::bad_alloc&) {
    // Without memory for the warning the records still reach the log file.
  }
}

HRESULT CoKelServiceManager::Stop() {
  std::shared_ptr<RecordPublisher> publisher;
  {
    State& s = Shared();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.started) return S_FALSE;
    s.started = false;
    publisher = std::move(s.publisher);
  }
  // Outside the lock: readers drain. Closed rather than only released, since a LogError on another thread may
  // hold it a moment longer, and once Stop returns the source is no longer served.
  if (publisher) publisher->Close();
  publisher.reset();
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
    std::shared_ptr<RecordPublisher> publisher;
    {
      State& s = Shared();
      std::lock_guard<std::mutex> guard(s.lock);
      origin.service = s.registryKey;
      publisher = s.publisher;
    }
    std::filesystem::path log = errorlog::ErrorLogPath();
    HRESULT hr = errorlog::AppendLine(log, errorlog::FormatRecord(pRecord, origin));
    // Records that cannot be written are lost; whoever runs the process hears of it once, not per record.
    static std::atomic<bool> told{false};
    if (FAILED(hr) && !told.exchange(true)) {
      std::fprintf(stderr, "%s: cannot write the error log %s: %s; errors reported from now on are lost\n",
                   program_invocation_short_name, log.c_str(), DescribeHResult(hr).c_str());
    }
    // The log file's result is the method's: watchers of the source are not the log's keepers.
    if (publisher) publisher->Publish(pRecord);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace kel::servicemanager
