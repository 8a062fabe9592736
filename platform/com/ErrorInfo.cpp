#include "platform/com/ErrorInfo.h"

#include <string>
#include <utility>

#include "platform/com/Object.h"

namespace {

// The thread's error object, released when the thread ends. A Release that runs then may itself call
// SetErrorInfo (an object's FinalRelease reporting something): the loop releases that too, and once the slot
// is finished nothing is stored any more.
struct ErrorSlot {
  IErrorInfo* info = nullptr;
  bool finished = false;

  ~ErrorSlot() {
    finished = true;
    while (IErrorInfo* p = std::exchange(info, nullptr)) p->Release();
  }
};

thread_local ErrorSlot t_error;

// A plain error object; filled by one thread before anyone else sees it, read-only afterwards.
class CoErrorInfo final : public kel::com::Object<CoErrorInfo, ICreateErrorInfo, IErrorInfo> {
 public:
  HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override { guid_ = rguid; return S_OK; }
  HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR text) override { return Set(&source_, text); }
  HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR text) override { return Set(&description_, text); }
  HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR text) override { return Set(&helpFile_, text); }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override { helpContext_ = context; return S_OK; }

  HRESULT STDMETHODCALLTYPE GetGUID(GUID* out) override {
    if (!out) return E_INVALIDARG;
    *out = guid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Get(source_, out); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Get(description_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) override { return Get(helpFile_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) override {
    if (!out) return E_INVALIDARG;
    *out = helpContext_;
    return S_OK;
  }

 private:
  static HRESULT Set(std::u16string* field, LPOLESTR text) {
    try {
      field->assign(text ? text : u"");
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }
  static HRESULT Get(const std::u16string& field, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  GUID guid_{};
  std::u16string source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

}  // namespace

HRESULT SetErrorInfo(ULONG, IErrorInfo* perrinfo) {
  ErrorSlot& slot = t_error;
  if (slot.finished) return S_OK;  // the thread is ending: there is nobody left to read it
  if (perrinfo) perrinfo->AddRef();
  if (IErrorInfo* old = std::exchange(slot.info, perrinfo)) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  *pperrinfo = std::exchange(t_error.info, nullptr);
  return *pperrinfo ? S_OK : S_FALSE;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_INVALIDARG;
  return kel::com::CreateObject<CoErrorInfo>(nullptr, IID_PPV_ARGS(pperrinfo));
}
