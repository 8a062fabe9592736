#pragma once
// Per-thread error objects.
#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"

struct IErrorInfo : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{1CF2B120-547D-101B-8E65-08002B2BD119}");
  virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* pBstrSource) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pBstrDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pBstrHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) = 0;
};
inline constexpr IID IID_IErrorInfo = IErrorInfo::kIID;

struct ICreateErrorInfo : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{22F03340-547D-101B-8E65-08002B2BD119}");
  virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR szSource) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR szDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR szHelpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{DF0B3D60-548F-101B-8E65-08002B2BD119}");
  virtual HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) = 0;
};
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::kIID;

// The thread's error object: SetErrorInfo replaces it (null clears it, adds a reference to a new one);
// GetErrorInfo hands it out and clears it (S_FALSE and null when there is none).
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
// A plain error object (source, description, ...), for components that do not bring their own.
HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
