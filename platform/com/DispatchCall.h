#pragma once
// Calling an IDispatch from the client side (event sinks, scripts' objects) with arguments in natural order.
#include <initializer_list>
#include <span>

#include "platform/com/Dispatch.h"


namespace kel::com {

// Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags) with args given first to last; they are reversed into
// DISPPARAMS and borrowed, not copied: a by-reference variant (ByRef) lets the callee write into the caller's
// storage. A property put passes its value as the named argument DISPID_PROPERTYPUT. result (optional)
// receives the answer and must be empty; excepInfo (optional) the exception details, freed by ClearExcepInfo.
HRESULT InvokeByDispid(IDispatch* target, DISPID id, std::initializer_list<VARIANT> args, VARIANT* result = nullptr,
                       EXCEPINFO* excepInfo = nullptr, WORD flags = DISPATCH_METHOD);
HRESULT InvokeByDispid(IDispatch* target, DISPID id, std::span<const VARIANT> args, VARIANT* result = nullptr,
                       EXCEPINFO* excepInfo = nullptr, WORD flags = DISPATCH_METHOD);

// A by-reference argument: vt | VT_BYREF pointing at the caller's value (BSTR*, LONG*, VARIANT*, ...).
inline VARIANT ByRef(VARTYPE vt, void* target) {
  VARIANT v;
  VariantInit(&v);
  v.vt = static_cast<VARTYPE>(vt | VT_BYREF);
  v.byref = target;
  return v;
}

// Frees the strings of an EXCEPINFO and zeroes it.
void ClearExcepInfo(EXCEPINFO* info);

}  // namespace kel::com
