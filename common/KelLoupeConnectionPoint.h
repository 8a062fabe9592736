#pragma once
// The one connection point of an object that has a single event interface. It is part of its owner: AddRef
// and Release go to the owner's count, and Advise, Unadvise and EnumConnections are the owner's work, done
// under the owner's lock.
#include "platform/com/ConnectionPoint.h"

namespace kel::loupe {

template <class Owner, const IID& EventsIid>
class KelLoupeConnectionPoint final : public IConnectionPoint {
 public:
  explicit KelLoupeConnectionPoint(Owner* owner) : owner_(owner) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != __uuidof(IConnectionPoint)) return E_NOINTERFACE;
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override {
    if (!pIID) return E_POINTER;
    *pIID = EventsIid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    if (!ppCPC) return E_POINTER;
    return owner_->QueryInterface(IID_PPV_ARGS(ppCPC));
  }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    return owner_->Advise(pUnkSink, pdwCookie);
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override { return owner_->Unadvise(dwCookie); }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
    return owner_->EnumConnections(ppEnum);
  }

 private:
  Owner* owner_;  // not a reference: the point is a member of its owner
};

}  // namespace kel::loupe
