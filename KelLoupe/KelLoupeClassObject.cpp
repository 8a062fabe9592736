#include "KelLoupe/KelLoupeClassObject.h"

#include <new>

#include "KelLoupe/CoKelLoupe.h"
#include "platform/com/Module.h"
#include "platform/win/Text.h"

namespace kel::loupe {

HRESULT KelLoupeClassObject::Create(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  auto* object = new (std::nothrow) KelLoupeClassObject;
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  HRESULT hr = object->QueryInterface(riid, ppv);
  object->Release();
  return hr;
}

HRESULT KelLoupeClassObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IParseDisplayName) return E_NOINTERFACE;
  *ppv = static_cast<IParseDisplayName*>(this);
  AddRef();
  return S_OK;
}

ULONG KelLoupeClassObject::AddRef() {
  ULONG now = refs_.fetch_add(1) + 1;
  if (now == 2) kel::com::ThisModule().Lock();
  return now;
}

ULONG KelLoupeClassObject::Release() {
  ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 1) kel::com::ThisModule().Unlock();
  if (left == 0) delete this;
  return left;
}

HRESULT KelLoupeClassObject::ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                              IMoniker** ppmkOut) {
  if (!pszDisplayName || !pchEaten || !ppmkOut) return E_POINTER;
  *pchEaten = static_cast<ULONG>(kel::WideLength(pszDisplayName));
  *ppmkOut = nullptr;
  MonitorName name = ParseMonitorName(pszDisplayName);

  kel::win::CriticalSectionLock hold(lock_);
  for (CoKelLoupe* live : live_) {
    // A monitor whose last reference is going is passed over: it is about to leave the table.
    if (kel::EqualsNoCase(live->Server(), name.server) && kel::EqualsNoCase(live->Source(), name.source) &&
        live->TryAddRef()) {
      ComPtr<CoKelLoupe> monitor = ComPtr<CoKelLoupe>::Adopt(live);
      return monitor->QueryInterface(IID_PPV_ARGS(ppmkOut));
    }
  }
  ComPtr<CoKelLoupe> monitor;
  HRESULT hr = kel::com::MakeObject(&monitor, name.server, name.source, name.options, this);
  if (FAILED(hr)) return hr;  // the error object of the failed start has gone to the error log
  live_.push_back(monitor.get());
  return monitor->QueryInterface(IID_PPV_ARGS(ppmkOut));
}

HRESULT KelLoupeClassObject::RemoveMonitor(CoKelLoupe* monitor) {
  kel::win::CriticalSectionLock hold(lock_);
  // By identity: a fresh monitor for the same names may already stand in the table beside the dying one.
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (*it == monitor) {
      live_.erase(it);
      return S_OK;
    }
  }
  return E_FAIL;
}

}  // namespace kel::loupe
