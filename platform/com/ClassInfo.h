/*
 * Declares the interfaces by which an object hands out its class's type information and, in the
 * extended one, a GUID chosen by kind, such as its default event interface.
 */
#pragma once
#include "platform/com/Unknown.h"

struct ITypeInfo;

inline constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

struct IProvideClassInfo : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{B196B283-BAB4-101A-B69C-00AA00341D07}");
  virtual HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** ppTI) = 0;
};

struct IProvideClassInfo2 : IProvideClassInfo {
  using BaseInterface = IProvideClassInfo;
  KEL_INTERFACE_ID("{A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851}");
  virtual HRESULT STDMETHODCALLTYPE GetGUID(DWORD dwGuidKind, GUID* pGUID) = 0;
};
