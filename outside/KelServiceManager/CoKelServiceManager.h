#pragma once
// The service manager the kit's executables start, and the error log every component reports to. All
// instances in a process share one state, so the executable's Initialize is seen by the instances that
// error reports create later. Started with a registry key, it also publishes every record as a log item on
// the source named after the key's last component (RecordPublisher.h, PUBLISHING.md).
#include <string>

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
  // E_UNEXPECTED before Initialize; S_FALSE when already started. Reports KEL_SERVICE_RUNNING. With a
  // registry key it opens the record source; when another process serves that source (or it cannot be
  // opened) one warning record goes to the log file, nothing is published, and Start still succeeds.
  HRESULT STDMETHODCALLTYPE Start() override;
  // S_FALSE when not started. Ends publishing, then reports KEL_SERVICE_STOPPED.
  HRESULT STDMETHODCALLTYPE Stop() override;

  // Appends the record to the error log as one JSON line and, while publishing, publishes it. E_POINTER for
  // a null record; an unwritable log gives the system error's HRESULT (the record is still published).
  // Leaves the thread's error object as it was. Any thread.
  HRESULT STDMETHODCALLTYPE LogError(IKelErrorRecord* pRecord) override;

  // The warning written when the record source cannot be opened: category 1, this code, the opening's
  // HRESULT as result code, description "Open log source", property "Source Name".
  static constexpr LONG kRaisedCategory = 1;
  static constexpr DWORD kSourceNotOpened = 0x80002001;

 private:
  HRESULT Report(LONG status);
  void StartPublishing(const std::u16string& sourceName);
  void WarnNotPublishing(const std::u16string& sourceName, HRESULT why);
};

}  // namespace kel::servicemanager
