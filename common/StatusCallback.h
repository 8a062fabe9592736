#pragma once
// The status callback an executable hands to the service manager: no state of its own, one module lock for
// its whole life (so an idle executable keeps a lock count of 1), answers IKelServiceManagerImpl only.
//
//   ComPtr<kel::StatusCallback> callback;
//   kel::com::MakeObject(&callback, CLSID_MainClass);
#include "platform/com/Object.h"
#include "interfaces/KelServiceManager.h"

namespace kel {

class StatusCallback : public com::Object<StatusCallback, IKelServiceManagerImpl> {
 public:
  // mainClass: the executable's main class, recorded in the entries of its errors.
  explicit StatusCallback(REFCLSID mainClass) : mainClass_(mainClass) {}

  // A null pService is rejected (E_INVALIDARG, "Checking Parameter", PARAM = "pService"); a failure of
  // OnServiceStatusReport is chained ("Call OnServiceStatusReport") and returned with the error object set.
  HRESULT STDMETHODCALLTYPE StatusReport(IUnknown* pService, LONG lStatus) override;

  // Called for every accepted report; the default ignores it.
  virtual HRESULT OnServiceStatusReport(IUnknown* pService, LONG lStatus) { return S_OK; }

 private:
  CLSID mainClass_;
};

}  // namespace kel
