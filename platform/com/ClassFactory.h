#pragma once
#include "platform/com/Unknown.h"

struct IClassFactory : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{00000001-0000-0000-C000-000000000046}");
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
inline constexpr IID IID_IClassFactory = IClassFactory::kIID;

// The two entry points a component library exports, and the two it offers for self-registration.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();
