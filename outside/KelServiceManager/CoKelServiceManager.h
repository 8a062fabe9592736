#pragma once
// The service manager the kit's executables start, and the error log every component reports to. All
// instances in a process share one state, so the executable's Initialize is seen by the instances that
// error reports create later.
#include "platform/com/Object.h"
#include "interfaces/KelServiceManager.h"

namespace kel::servicemanager {

class CoKelServiceManager final : public com::Object<CoKelServiceManager, IKelServiceManager, IKelErrorLog> {
 public:
  // E_UNEXPECTED when already initialized; a null callback is allowed (no status reports then).
  // While initialized the library stays loaded, so the state is not lost between reports.
  HRESULT STDMETHODCALLTYPE Initialize(IKelServiceManagerImpl* pImpl, BSTR bstrRegistryKey) override;
  // Stops when started, then forgets the callback and the key. S_OK, also when not initialized.
  HRESULT STDMETHODCALLTYPE Terminate() override;
  // E_UNEXPECTED before Initialize; S_FALSE when already started. Reports KEL_SERVICE_RUNNING.
  HRESULT STDMETHODCALLTYPE Start() override;
  // S_FALSE when not started. Reports KEL_SERVICE_STOPPED.
  HRESULT STDMETHODCALLTYPE Stop() override;

  // Appends the record to the error log as one JSON line. E_POINTER for a null record; an unwritable log
  // gives the system error's HRESULT and nothing else happens. Any thread.
  HRESULT STDMETHODCALLTYPE LogError(IKelErrorRecord* pRecord) override;

 private:
  HRESULT Report(LONG status);
};

}  // namespace kel::servicemanager
