/*
 * Turns the monitor's late-bound event calls into work on a shared PollQueue. Invoke picks a
 * handler by dispatch id; the handler checks its arguments and fetches the queue through Queue(),
 * which copies the pointer under the lock. After Close that copy is null, so log items are
 * accepted and dropped and the filter is answered as empty text.
 */
#include "KelLoupePoll/KelLoupePollSink.h"

#include "interfaces/KelLoupe.h"

namespace kel::loupe {

void KelLoupePollSink::Close() {
  std::lock_guard lock(lock_);
  queue_.reset();
}

// The copy keeps the queue alive after the lock is released, so a Close in the middle of a Push
// cannot destroy it under the caller.
std::shared_ptr<PollQueue> KelLoupePollSink::Queue() {
  std::lock_guard lock(lock_);
  return queue_;
}

HRESULT KelLoupePollSink::Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* pDispParams,
                                 VARIANT* pVarResult, EXCEPINFO*, UINT*) {
  switch (dispIdMember) {
    case DISPID_OnReceiveLogItem:
      return OnReceiveLogItem(pDispParams);
    case DISPID_OnGetFilter:
      return OnGetFilter(pDispParams, pVarResult);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

HRESULT KelLoupePollSink::OnReceiveLogItem(DISPPARAMS* params) {
  if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
  const VARIANT& arg = params->rgvarg[0];
  IUnknown* object = nullptr;
  if (arg.vt == VT_DISPATCH) {
    object = arg.pdispVal;
  } else if (arg.vt == VT_UNKNOWN) {
    object = arg.punkVal;
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  if (!object) return E_POINTER;
  ComPtr<IKelLoupeLogItem> item;
  HRESULT hr = object->QueryInterface(IID_PPV_ARGS(item.Put()));
  if (FAILED(hr)) return hr;
  std::shared_ptr<PollQueue> queue = Queue();
  if (!queue) return S_OK;  // disconnected: nobody will poll for it
  return queue->Push(item.get());
}

HRESULT KelLoupePollSink::OnGetFilter(DISPPARAMS* params, VARIANT* result) {
  // The server and source arguments say nothing the adapter does not know.
  if (!result) return S_OK;
  std::shared_ptr<PollQueue> queue = Queue();
  std::u16string filter = queue ? queue->Filter() : std::u16string();
  BSTR text = SysAllocStringLen(filter.data(), static_cast<UINT>(filter.size()));
  if (!text) return E_OUTOFMEMORY;
  // Cleared only once the new text exists, so running out of memory leaves the caller's value
  // untouched.
  VariantClear(result);
  result->vt = VT_BSTR;
  result->bstrVal = text;
  return S_OK;
}

}  // namespace kel::loupe
