#pragma once
// What every class of the server shares besides its interfaces: an aggregated free-threaded marshaler (its
// interface pointers are used directly from any thread of the process) and ISupportErrorInfo for one
// interface.
#include "platform/com/ComPtr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Marshal.h"

namespace kel::loupe {

class FreeThreaded {
 public:
  // From FinalConstruct, with the object's controlling unknown.
  HRESULT Aggregate(IUnknown* outer) { return CoCreateFreeThreadedMarshaler(outer, marshaler_.Put()); }
  // IMarshal through the marshaler; E_NOINTERFACE for anything else.
  HRESULT Query(REFIID riid, void** ppv) {
    if (riid != IID_IMarshal || !marshaler_) return E_NOINTERFACE;
    return marshaler_->QueryInterface(riid, ppv);
  }
  void Release() { marshaler_.Reset(); }

 private:
  ComPtr<IUnknown> marshaler_;
};

}  // namespace kel::loupe
