#pragma once
// The plumbing every event sink of the kit shares (of _IKelLoupeEvents by default, or of the events interface
// given): it is reached only through IDispatch::Invoke by DISPID, answers QueryInterface for the event
// interface besides IDispatch and IUnknown, and offers no type information or names. A sink writes only its
// Invoke.
//
//   class MySink final : public kel::loupe::KelLoupeEventSink<MySink> {
//     HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;
//   };
#include "platform/com/Dispatch.h"
#include "platform/com/Object.h"
#include "interfaces/KelLoupe.h"

namespace kel::loupe {

template <class Derived, const IID& EventsIid = DIID__IKelLoupeEvents>
class KelLoupeEventSink : public kel::com::Object<Derived, IDispatch> {
 public:
  HRESULT QueryExtraInterface(REFIID riid, void** ppv) {
    if (riid != EventsIid) return E_NOINTERFACE;
    *ppv = static_cast<IDispatch*>(this);
    this->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
};

}  // namespace kel::loupe
