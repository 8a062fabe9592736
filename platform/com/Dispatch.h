/*
 * Lets a caller use an object's members by number at run time instead of through its vtable.
 * GetIDsOfNames turns names into DISPIDs, and Invoke takes one of these with flags for the kind of
 * access and the arguments packed in DISPPARAMS. Errors raised by the member itself come back in
 * EXCEPINFO.
 */
#pragma once
// Late binding: IDispatch and the argument block of Invoke.
#include "platform/com/Variant.h"

struct ITypeInfo;

using DISPID = LONG;
using MEMBERID = DISPID;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
// Not a member but the name given to the new value in a property put.
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;

// Separate bits, so a caller can combine them: 0x1 | 0x2 = 0x3 asks for a method or a property
// get.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

// Arguments are in reverse order: rgvarg[cArgs - 1] is the first.
struct DISPPARAMS {
  // For f(1, 2), rgvarg[0] holds 2 and rgvarg[1] holds 1.
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  // The three strings belong to whoever receives the filled structure, who must free them.
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

struct IDispatch : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{00020400-0000-0000-C000-000000000046}");
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                                  DISPID* rgDispId) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                           UINT* puArgErr) = 0;
};
inline constexpr IID IID_IDispatch = IDispatch::kIID;
