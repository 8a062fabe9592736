/*
 * Answers identity and event-interface queries on its own and forwards reference counts, container
 * lookup and sink connections to the monitor, whose result codes go back unchanged.
 */
#include "KelLoupe/KelLoupeConnectionPoint.h"

#include "KelLoupe/CoKelLoupe.h"

namespace kel::loupe {

HRESULT KelLoupeConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The monitor's other interfaces are refused here; a client gets to them through
  // GetConnectionPointContainer.
  if (riid != IID_IUnknown && riid != __uuidof(IConnectionPoint)) return E_NOINTERFACE;
  *ppv = static_cast<IConnectionPoint*>(this);
  // Counted on the monitor, so a client holding only this pointer still keeps the monitor alive.
  AddRef();
  return S_OK;
}

ULONG KelLoupeConnectionPoint::AddRef() { return monitor_->AddRef(); }
ULONG KelLoupeConnectionPoint::Release() { return monitor_->Release(); }

HRESULT KelLoupeConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (!pIID) return E_POINTER;
  *pIID = DIID__IKelLoupeEvents;
  return S_OK;
}

HRESULT KelLoupeConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  // A successful query adds the reference that the caller must release.
  return monitor_->QueryInterface(IID_PPV_ARGS(ppCPC));
}

HRESULT KelLoupeConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  return monitor_->Advise(pUnkSink, pdwCookie);
}

HRESULT KelLoupeConnectionPoint::Unadvise(DWORD dwCookie) { return monitor_->Unadvise(dwCookie); }

HRESULT KelLoupeConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  return monitor_->EnumConnections(ppEnum);
}

}  // namespace kel::loupe
