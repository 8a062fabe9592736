#include "tools/loupe-tail/SharedClient.h"

#include <algorithm>

#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

namespace kel::tools {

// Queues the items the server delivers and claims the client's id when asked.
class SharedSink final : public loupe::KelLoupeEventSink<SharedSink, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  void Claim(LONG id) {
    std::lock_guard lock(mutex_);
    id_ = id;
  }
  bool Empty() {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }
  ComPtr<IKelLoupeLogItem> Take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return {};
    ComPtr<IKelLoupeLogItem> item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id == DISPID_OnReceiveLogItem) {
      if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH || !params->rgvarg[0].pdispVal)
        return DISP_E_TYPEMISMATCH;
      ComPtr<IKelLoupeLogItem> item;
      HRESULT hr = params->rgvarg[0].pdispVal->QueryInterface(IID_PPV_ARGS(item.Put()));
      if (FAILED(hr)) return hr;
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      return S_OK;
    }
    if (id == DISPID_OnGetClientID) {
      // Any (server, source): one client makes one subscription, and a wrong claim binds nothing.
      std::lock_guard lock(mutex_);
      if (result && id_ != 0) {
        VariantClear(result);
        result->vt = VT_I4;
        result->lVal = id_;
      }
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::mutex mutex_;
  LONG id_ = 0;
  std::deque<ComPtr<IKelLoupeLogItem>> items_;
};

SharedClient::SharedClient() = default;

SharedClient::~SharedClient() = default;

HRESULT SharedClient::Create() {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(u"KelLoupe.KelLoupeOutOfProcServer", &clsid);
  if (FAILED(hr)) return hr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(server_.Put()));
  if (FAILED(hr)) return hr;
  hr = kel::com::MakeObject(&sink_);
  if (FAILED(hr)) return hr;
  ComPtr<IConnectionPointContainer> container;
  hr = server_->QueryInterface(IID_PPV_ARGS(container.Put()));
  if (FAILED(hr)) return hr;
  ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(DIID__IKelLoupeOutOfProcServerEvents, point.Put());
  if (FAILED(hr)) return hr;
  return point->Advise(static_cast<IDispatch*>(sink_.get()), &cookie_);
}

HRESULT SharedClient::Connect(const std::u16string& server, const std::u16string& source, LONG) {
  if (!server_) return E_POINTER;
  LONG id = 0;
  HRESULT hr = server_->Connect(kel::Bstr(server).get(), kel::Bstr(source).get(), &id);
  if (FAILED(hr)) return hr;
  // The server asks only once its Connect has returned: the claim is in place by then.
  id_ = id;
  sink_->Claim(id);
  if (filter_) return server_->SetFilter(id_, kel::Bstr(*filter_).get());
  return S_OK;
}

HRESULT SharedClient::Disconnect() {
  if (!server_) return S_FALSE;
  HRESULT hr = id_ ? server_->Disconnect(id_) : S_FALSE;
  id_ = 0;
  if (cookie_) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(server_->QueryInterface(IID_PPV_ARGS(container.Put()))) &&
        SUCCEEDED(container->FindConnectionPoint(DIID__IKelLoupeOutOfProcServerEvents, point.Put())))
      point->Unadvise(cookie_);
    cookie_ = 0;
  }
  return hr;
}

HRESULT SharedClient::WaitForLogItem(LONG ms, bool* ready) {
  ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(std::max<LONG>(ms, 0));
  for (;;) {
    // The server's calls into the sink are served while this thread takes its messages.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    *ready = !sink_->Empty();
    ULONGLONG now = GetTickCount64();
    if (*ready || now >= end) return S_OK;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
  }
}

HRESULT SharedClient::PollLogItem(ComPtr<IKelLoupeLogItem>* item) {
  *item = sink_->Take();
  return *item ? S_OK : HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
}

HRESULT SharedClient::SetFilter(const std::u16string& filter) {
  filter_ = filter;
  return id_ ? server_->SetFilter(id_, kel::Bstr(filter).get()) : S_OK;
}

HRESULT SharedClient::SendCommand(LONG command, const std::u16string& text, std::u16string* reply) {
  if (!server_) return E_POINTER;
  kel::Bstr answer;
  HRESULT hr = server_->SendCommand(id_, command, kel::Bstr(text).get(), answer.Put());
  *reply = std::u16string(answer.View());
  return hr;
}

}  // namespace kel::tools
