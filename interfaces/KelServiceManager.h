#pragma once
// The outside service manager that the kit's executables start, and its error log; and the status callback
// each executable hands it.
#include "platform/com/Bstr.h"
#include "platform/com/Guid.h"
#include "interfaces/KelErrorInfo.h"

inline constexpr CLSID CLSID_KelServiceManager = kel::MakeGuid("{DABAC04A-1998-11D1-B9E5-00805FCD9693}");

// Status values the service manager reports through StatusReport (the service-state numbers of the
// original platform's service control manager).
inline constexpr LONG KEL_SERVICE_STOPPED = 1;
inline constexpr LONG KEL_SERVICE_RUNNING = 4;

// The executable's status callback; it also serves as the object's IUnknown.
struct IKelServiceManagerImpl : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DABA8061-1998-11D1-B9E5-00805FCD9693}");
  // pService must not be null (E_INVALIDARG with an error object on the thread).
  virtual HRESULT STDMETHODCALLTYPE StatusReport(IUnknown* pService, LONG lStatus) = 0;  // slot 3
};
inline constexpr IID IID_IKelServiceManagerImpl = IKelServiceManagerImpl::kIID;

struct IKelServiceManager : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DABA8060-1998-11D1-B9E5-00805FCD9693}");
  // Once per process, right after creation: the executable's callback and its registry key
  // ("Software\Tessaly\..."). A failure is a start-up failure of the executable.
  virtual HRESULT STDMETHODCALLTYPE Initialize(IKelServiceManagerImpl* pImpl, BSTR bstrRegistryKey) = 0;  // slot 3
  // Forgets the callback and key; the manager may be initialized again afterwards.
  virtual HRESULT STDMETHODCALLTYPE Terminate() = 0;  // slot 4
  // After Initialize, before the message loop; reports KEL_SERVICE_RUNNING to the callback.
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;  // slot 5
  // Reports KEL_SERVICE_STOPPED to the callback; S_FALSE when not started.
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;  // slot 6
};
inline constexpr IID IID_IKelServiceManager = IKelServiceManager::kIID;

struct IKelErrorLog : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DABA805C-1998-11D1-B9E5-00805FCD9693}");
  // Appends the record to the error log; callers in the kit ignore the result.
  virtual HRESULT STDMETHODCALLTYPE LogError(IKelErrorRecord* pRecord) = 0;  // slot 3
};
inline constexpr IID IID_IKelErrorLog = IKelErrorLog::kIID;
