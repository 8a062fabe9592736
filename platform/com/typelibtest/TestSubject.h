/*
 * Implements a small automation object whose methods each exercise a different way of passing
 * data: plain numbers, strings, a VARIANT, a value changed in place, an interface pointer and a
 * failure code. Calls arrive through the vtable or through the IDispatch side that DispatchImpl
 * supplies. Strings handed out are newly allocated BSTRs that the caller frees, and a null result
 * pointer gives E_POINTER before anything is written. The name is the only state that a call
 * changes.
 */
#pragma once
// The object behind IKelTestSubject for the tests: IDispatch through DispatchImpl, error info on demand.
#include <string>

#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Object.h"
#include "platform/com/typelibtest/TestTypeLibrary.h"
#include "platform/win/Text.h"

namespace kel::com::testlib {

class CoTestSubject final
    : public Object<CoTestSubject, DispatchImpl<CoTestSubject, IKelTestSubject>, ISupportErrorInfo> {
 public:
  static const TypeLibraryDescription& TypeLibrary() { return kLibrary; }
  explicit CoTestSubject(bool supportsErrorInfo = true) : supportsErrorInfo_(supportsErrorInfo) {}

  HRESULT STDMETHODCALLTYPE Add(LONG a, SHORT b, double* pSum) override {
    if (!pSum) return E_POINTER;
    *pSum = a + b;
    return S_OK;
  }
  // Allocates by length, so a name with embedded nulls comes back whole and an empty name gives an
  // empty BSTR.
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* pbstrName) override {
    if (!pbstrName) return E_POINTER;
    *pbstrName = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Name(BSTR bstrName) override {
    name_ = kel::BstrView(bstrName);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFilter(BSTR bstrServer, BSTR* pbstrFilter) override {
    if (!pbstrFilter) return E_POINTER;
    // A null BSTR counts as empty text: "srv" gives "Sev=1;srv", null gives "Sev=1;".
    std::u16string text = u"Sev=1;" + std::u16string(bstrServer ? bstrServer : u"");
    *pbstrFilter = SysAllocString(text.c_str());
    return S_OK;
  }
  // Leaves an error object on the calling thread, then returns lCode unchanged, even if that is a
  // success code.
  HRESULT STDMETHODCALLTYPE Fail(LONG lCode) override {
    ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(create.Put()))) {
      create->SetSource(const_cast<LPOLESTR>(u"KelTestSubject"));
      create->SetDescription(const_cast<LPOLESTR>(u"Failing on purpose"));
      create->SetHelpContext(42);
      SetErrorInfo(0, create.As<IErrorInfo>().get());
    }
    return lCode;
  }
  HRESULT STDMETHODCALLTYPE Describe(VARIANT vValue, VARIANT_BOOL bFlag, DATE dtWhen, BSTR* pbstrText) override {
    if (!pbstrText) return E_POINTER;
    // Only VARIANT_TRUE, which is -1, prints as T; a plain 1 prints as F. A BSTR "x" with
    // VARIANT_TRUE and 1.5 gives "8|T|1.5|x", as VT_BSTR is 8.
    std::u16string text = FormatW(u"%d|%s|%g", vValue.vt, bFlag == VARIANT_TRUE ? u"T" : u"F", dtWhen);
    if (vValue.vt == VT_BSTR) text += u"|" + std::u16string(vValue.bstrVal ? vValue.bstrVal : u"");
    *pbstrText = SysAllocString(text.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Twice(LONG* plValue) override {
    if (!plValue) return E_POINTER;
    *plValue *= 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Echo(IKelTestSubject* pOther, IDispatch** ppEcho) override {
    if (!ppEcho) return E_POINTER;
    *ppEcho = pOther;
    // The returned pointer carries its own reference, which the caller releases. A null pOther is
    // echoed as null with S_OK.
    if (pOther) pOther->AddRef();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    // S_FALSE is also a success code, so a caller must compare with S_OK and not use SUCCEEDED.
    return supportsErrorInfo_ && riid == IID_IKelTestSubject ? S_OK : S_FALSE;
  }

 private:
  bool supportsErrorInfo_;
  std::u16string name_;
};

}  // namespace kel::com::testlib
