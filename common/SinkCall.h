#pragma once
// What both monitors' delivery does with a sink and an item: a method call on the sink's IDispatch, with the
// arguments already in DISPPARAMS order (last first), and one 16-bit property of the item read for its filter.
#include <optional>

#include "interfaces/KelLoupeLogItem.h"
#include "platform/com/Dispatch.h"

namespace kel::loupe {

inline HRESULT InvokeSink(IDispatch* sink, DISPID id, VARIANT* args, UINT count, VARIANT* result) {
  DISPPARAMS params{args, nullptr, count, 0};
  return sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

// nullopt when the read failed (FilterAccepts, common/FilterRecord.h, then skips the sink).
template <class Getter>
std::optional<SHORT> ReadShort(IKelLoupeLogItem* item, Getter getter) {
  SHORT v = 0;
  if (FAILED((item->*getter)(&v))) return std::nullopt;
  return v;
}

}  // namespace kel::loupe
