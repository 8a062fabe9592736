#include "tools/loupe-tail/SharedClient.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "interfaces/StatusItem.h"
#include "platform/bus/CallerConnection.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win/Event.h"
#include "platform/win/Handle.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Wait.h"

namespace kel::tools {
namespace {

// The longest the sink waits for Connect's answer when the server asks for the id first: below the bus's
// 2-second limit for event calls, so the server hears the answer.
constexpr auto kClaimWait = std::chrono::milliseconds(1500);
constexpr int kClaimTries = 5;

}  // namespace

// What the sink's thread and the calling thread share: the id being claimed and the items received.
class SharedSink {
 public:
  // Both events are manual-reset and start unset. A wait on ready_ therefore does not consume the
  // signal; only Take clears it.
  SharedSink() : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~SharedSink() {
    CloseHandle(ready_);
    CloseHandle(stop_);
  }

  void Connecting(const std::u16string& source) {
    std::lock_guard lock(mutex_);
    connecting_ = true;
    source_ = source;
  }
  void Connected(LONG id) {
    {
      std::lock_guard lock(mutex_);
      id_ = id;
      connecting_ = false;
    }
    claimed_.notify_all();
  }
  std::optional<LONG> Claim() {
    std::unique_lock lock(mutex_);
    if (!claimed_.wait_for(lock, kClaimWait, [&] { return !connecting_; })) missedClaim_ = true;
    if (id_ == 0) return std::nullopt;
    return id_;
  }
  // Whether the server asked for the id while Connect's answer was still on its way, longer than the sink
  // could wait: it then binds nobody to that subscription, and the client must subscribe again.
  bool TakeMissedClaim() {
    std::lock_guard lock(mutex_);
    return std::exchange(missedClaim_, false);
  }
  void Add(ComPtr<IKelLoupeLogItem> item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    SetEvent(ready_);
  }
  // The sink's thread, when the bus says the server's connection has gone: after what it sent, the stream
  // ends as the server's own end-of-stream item would end it.
  void ServerLeft() {
    std::lock_guard lock(mutex_);
    serverLeft_ = true;
    ComPtr<IKelLoupeLogItem> end;
    loupe::MakeEndOfStreamStatus(source_, u"The shared server left the bus (it ended or was killed, or the bus went)",
                                 RPC_E_DISCONNECTED, end.Put());
    if (!end) return;
    items_.push_back(std::move(end));
    SetEvent(ready_);
  }
  bool HasServerLeft() {
    std::lock_guard lock(mutex_);
    return serverLeft_;
  }
  ComPtr<IKelLoupeLogItem> Take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return {};
    ComPtr<IKelLoupeLogItem> item = std::move(items_.front());
    items_.pop_front();
    if (items_.empty()) ResetEvent(ready_);
    return item;
  }
  HANDLE Ready() const { return ready_; }
  HANDLE Stop() const { return stop_; }

 private:
  std::mutex mutex_;
  std::condition_variable claimed_;
  bool connecting_ = false;
  bool missedClaim_ = false;
  LONG id_ = 0;
  std::u16string source_;  // as the client connected with it: the source the end-of-stream item names
  std::deque<ComPtr<IKelLoupeLogItem>> items_;
  bool serverLeft_ = false;
  HANDLE ready_;  // set while items wait
  HANDLE stop_;   // ends the sink's thread
};

namespace {

// The event sink the server calls, on the sink thread.
class SinkObject final : public loupe::KelLoupeEventSink<SinkObject, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  explicit SinkObject(std::shared_ptr<SharedSink> state) : state_(std::move(state)) {}

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id == DISPID_OnReceiveLogItem) {
      if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH || !params->rgvarg[0].pdispVal)
        return DISP_E_TYPEMISMATCH;
      ComPtr<IKelLoupeLogItem> item;
      HRESULT hr = params->rgvarg[0].pdispVal->QueryInterface(IID_PPV_ARGS(item.Put()));
      if (FAILED(hr)) return hr;
      state_->Add(std::move(item));
      return S_OK;
    }
    if (id == DISPID_OnGetClientID) {
      // One client, one subscription: its id whatever (server, source) it is asked about; a wrong claim
      // binds nothing.
      std::optional<LONG> claim = state_->Claim();
      // Without an id the call still succeeds and result is left as the caller passed it.
      if (result && claim) {
        VariantClear(result);
        result->vt = VT_I4;
        result->lVal = *claim;
      }
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::shared_ptr<SharedSink> state_;
};

}  // namespace

SharedClient::SharedClient() : state_(std::make_shared<SharedSink>()) {}

SharedClient::~SharedClient() {
  Disconnect();
  Close();
}

HRESULT SharedClient::Create() {
  state_ = std::make_shared<SharedSink>();
  std::promise<HRESULT> created;
  std::future<HRESULT> result = created.get_future();
  sinkThread_ = std::thread([this, state = state_, created = std::move(created)]() mutable {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HRESULT hr = S_OK;
    DWORD cookie = 0;
    ComPtr<IConnectionPoint> point;
    {
      ComPtr<SinkObject> sink;
      CLSID clsid{};
      if (SUCCEEDED(hr = CLSIDFromProgID(u"KelLoupe.KelLoupeOutOfProcServer", &clsid)) &&
          SUCCEEDED(hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(server_.Put()))) &&
          SUCCEEDED(hr = kel::com::MakeObject(&sink, state))) {
        ComPtr<IConnectionPointContainer> container;
        if (SUCCEEDED(hr = server_->QueryInterface(IID_PPV_ARGS(container.Put()))) &&
            SUCCEEDED(hr = container->FindConnectionPoint(DIID__IKelLoupeOutOfProcServerEvents, point.Put())))
          hr = point->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
      }
    }
    created.set_value(hr);
    if (SUCCEEDED(hr)) {
      // A server that leaves (killed, crashed, its bus gone) sends nothing more: the bus tells this thread,
      // which serves the server's calls until the client ends.
      kel::bus::ConnectionWatch serverWatch(kel::bus::ServingConnection(server_.get()),
                                            [state] { state->ServerLeft(); });
      HANDLE stop = state->Stop();
      while (MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      }
      point->Unadvise(cookie);
    }
    point.Reset();
    CoUninitialize();
  });
  HRESULT hr = result.get();
  if (FAILED(hr)) {
    sinkThread_.join();
    server_.Reset();
  }
  return hr;
}

HRESULT SharedClient::Connect(const std::u16string& server, const std::u16string& source, LONG) {
  // A server that has left is met again as a new one: the bus starts it on the first call. A subscription the
  // sink could not claim in time (a machine so busy that Connect's answer came late) is made again.
  int missed = 0;
  for (int attempt = 0;; ++attempt) {
    if (!server_ || state_->HasServerLeft()) {
      Close();
      if (HRESULT hr = Create(); FAILED(hr)) return hr;
    }
    LONG id = 0;
    state_->Connecting(source);
    HRESULT hr = server_->Connect(kel::Bstr(server).get(), kel::Bstr(source).get(), &id);
    state_->Connected(SUCCEEDED(hr) ? id : 0);
    pipeProblem_.clear();
    if (ComPtr<IErrorInfo> info; FAILED(hr) && GetErrorInfo(0, info.Put()) == S_OK && info) {
      kel::Bstr from, said;
      if (SUCCEEDED(info->GetSource(from.Put())) && from.View() == kPipeProblemSource &&
          SUCCEEDED(info->GetDescription(said.Put())))
        pipeProblem_ = said.Utf8();
    }
    if (hr == RPC_E_DISCONNECTED && attempt == 0) {
      Close();
      continue;
    }
    if (FAILED(hr)) return hr;
    if (state_->TakeMissedClaim() && ++missed < kClaimTries) {
      server_->Disconnect(id);
      continue;
    }
    id_ = id;
    if (filter_) return server_->SetFilter(id_, kel::Bstr(*filter_).get());
    return S_OK;
  }
}

HRESULT SharedClient::Disconnect() {
  HRESULT hr = S_FALSE;
  if (server_ && id_ && !state_->HasServerLeft()) hr = server_->Disconnect(id_);
  id_ = 0;
  return hr;
}

void SharedClient::Close() {
  if (sinkThread_.joinable()) {
    SetEvent(state_->Stop());
    sinkThread_.join();
  }
  server_.Reset();
}

HRESULT SharedClient::WaitForLogItem(LONG ms, bool* ready) {
  // Negative times count as 0, because -1 cast to DWORD would be INFINITE.
  HANDLE waiting = state_->Ready();
  *ready = WaitForSingleObject(waiting, static_cast<DWORD>(ms < 0 ? 0 : ms)) == WAIT_OBJECT_0;
  return S_OK;
}

HRESULT SharedClient::PollLogItem(ComPtr<IKelLoupeLogItem>* item) {
  *item = state_->Take();
  return *item ? S_OK : HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
}

HRESULT SharedClient::SetFilter(const std::u16string& filter) {
  // Stored even when connected, so a later Connect applies it again. A nonzero id_ implies that
  // server_ is held, as Disconnect clears both.
  filter_ = filter;
  return id_ ? server_->SetFilter(id_, kel::Bstr(filter).get()) : S_OK;
}

HRESULT SharedClient::SendCommand(LONG command, const std::u16string& text, std::u16string* reply) {
  if (!server_) return E_POINTER;
  kel::Bstr answer;
  // Only Create is required here; before Connect the id sent is 0. The reply is filled on failure
  // as well.
  HRESULT hr = server_->SendCommand(id_, command, kel::Bstr(text).get(), answer.Put());
  *reply = std::u16string(answer.View());
  return hr;
}

}  // namespace kel::tools
