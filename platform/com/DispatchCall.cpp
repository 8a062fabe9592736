/*
 * Calls a dispatch member with arguments given in their natural order, building the reversed
 * argument block that Invoke expects. A companion function frees the strings that a failed call
 * may leave in EXCEPINFO.
 */
#include "platform/com/DispatchCall.h"

#include <array>
#include <cstring>
#include <vector>

namespace kel::com {

HRESULT InvokeByDispid(IDispatch* target, DISPID id, std::span<const VARIANT> args, VARIANT* result,
                       EXCEPINFO* excepInfo, WORD flags) {
  if (!target) return E_POINTER;
  // Sinks are called per item: the usual few arguments go without a heap allocation.
  std::array<VARIANT, 8> small;
  std::vector<VARIANT> large;
  VARIANT* reversed = small.data();
  if (args.size() > small.size()) {
    large.resize(args.size());
    reversed = large.data();
  }
  // With three arguments, args[0] goes to reversed[2] and args[2] to reversed[0]. Nothing is
  // cleared afterwards, so what the values hold stays the caller's.
  for (std::size_t i = 0; i < args.size(); ++i) reversed[args.size() - 1 - i] = args[i];
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{};
  params.rgvarg = args.empty() ? nullptr : reversed;
  params.cArgs = static_cast<UINT>(args.size());
  // A property put must pass its new value as a named argument; putId outlives the call because
  // params only points to it.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  UINT argErr = 0;
  return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, excepInfo, &argErr);
}

HRESULT InvokeByDispid(IDispatch* target, DISPID id, std::initializer_list<VARIANT> args, VARIANT* result,
                       EXCEPINFO* excepInfo, WORD flags) {
  return InvokeByDispid(target, id, std::span<const VARIANT>(args.begin(), args.size()), result, excepInfo, flags);
}

void ClearExcepInfo(EXCEPINFO* info) {
  if (!info) return;
  SysFreeString(info->bstrSource);
  SysFreeString(info->bstrDescription);
  SysFreeString(info->bstrHelpFile);
  // Zeroing nulls the freed pointers, so clearing twice does no harm.
  std::memset(info, 0, sizeof *info);
}

}  // namespace kel::com
