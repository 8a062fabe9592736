#pragma once
// IDispatch for a dual interface from its static description.
//
//   class CoThing final : public kel::com::Object<CoThing, kel::com::DispatchImpl<CoThing, IThing>, ISupportErrorInfo> {
//    public:
//     static const kel::com::TypeLibraryDescription& TypeLibrary();  // the library that describes IThing
//     ...IThing's own methods...
//   };
//
// Invoke finds the member by DISPID and flags, converts the DISPPARAMS arguments (given in reverse order) to
// the described types and calls the vtable method through its binding:
// - value parameters go through VariantChangeType (by-reference arguments are read through);
// - by-reference parameters take exactly that type | VT_BYREF, or VT_VARIANT | VT_BYREF, which receives the
//   value written by the method after a successful call;
// - a [retval] parameter is not passed by the caller; it lands in pVarResult;
// - a property put takes its value with the named argument DISPID_PROPERTYPUT; no other named arguments.
// Failures: DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_PARAMNOTFOUND (put without its named
// argument), DISP_E_NONAMEDARGS, DISP_E_TYPEMISMATCH / DISP_E_OVERFLOW with *puArgErr = the rgvarg index,
// DISP_E_UNKNOWNINTERFACE for a riid other than IID_NULL. When the method fails, the object answers
// ISupportErrorInfo for the interface and the caller passed pExcepInfo, the result is DISP_E_EXCEPTION with
// pExcepInfo filled from the thread's error object (scode = the method's HRESULT); otherwise the method's
// HRESULT. pVarResult (optional) is overwritten: the caller passes it empty.
#include <atomic>

#include "platform/com/ComPtr.h"
#include "platform/com/DispatchCall.h"
#include "platform/com/Module.h"
#include "platform/com/TypeDescription.h"
#include "platform/com/TypeInfo.h"

namespace kel::com {

// The core of Invoke over a description (shared by DispatchImpl and ITypeInfo::Invoke). instance is the
// pointer to the described dual interface on the object.
HRESULT InvokeDescribed(const TypeDescription& type, void* instance, DISPID id, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

// GetIDsOfNames over a description: names[0] is a member, the rest its parameters (their DISPIDs are their
// positions), all without regard to case. Unknown names get DISPID_UNKNOWN and DISP_E_UNKNOWNNAME.
HRESULT GetIDsOfDescribedNames(const TypeDescription& type, LPOLESTR* names, UINT count, DISPID* ids);

// The dual interface iid of the library, validated; null (with a message on stderr) when it is missing or the
// library is malformed — a programming error that every test of the component catches.
const TypeDescription* DescribedDualInterface(const TypeLibraryDescription& library, REFIID iid);

template <class Derived, class IDual>
class DispatchImpl : public IDual {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }

  // The type information is made on first use and kept while the object lives.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    ITypeLib* library = library_.load(std::memory_order_acquire);
    if (!library) {
      HRESULT hr = CreateTypeLib(Derived::TypeLibrary(), &library, &ThisModule());
      if (FAILED(hr)) return hr;
      ITypeLib* expected = nullptr;
      if (!library_.compare_exchange_strong(expected, library, std::memory_order_acq_rel)) {
        library->Release();  // another thread was first
        library = expected;
      }
    }
    return library->GetTypeInfoOfGuid(__uuidof(IDual), ppTInfo);
  }

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                          DISPID* rgDispId) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    const TypeDescription* type = Described();
    if (!type) return E_UNEXPECTED;
    return GetIDsOfDescribedNames(*type, rgszNames, cNames, rgDispId);
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    const TypeDescription* type = Described();
    if (!type) return E_UNEXPECTED;
    return InvokeDescribed(*type, static_cast<IDual*>(this), dispIdMember, wFlags, pDispParams, pVarResult,
                           pExcepInfo, puArgErr);
  }

 protected:
  DispatchImpl() = default;
  ~DispatchImpl() {
    if (ITypeLib* library = library_.load(std::memory_order_acquire)) library->Release();
  }

 private:
  static const TypeDescription* Described() {
    static const TypeDescription* const type = DescribedDualInterface(Derived::TypeLibrary(), __uuidof(IDual));
    return type;
  }

  std::atomic<ITypeLib*> library_{nullptr};
};

}  // namespace kel::com
