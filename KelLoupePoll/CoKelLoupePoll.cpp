/*
 * Turns log items pushed by a monitor into items that clients fetch by polling. Connect builds a
 * display name, starts a PollWorker with a sink made over queue_, and waits for the bind's result;
 * WaitForLogItem and PollLogItem then work on queue_ alone. Filter writes and SendCommand reach
 * the monitor through worker_, under control_. The two polling calls do without that lock, so a
 * client in a long wait does not hold up Disconnect.
 */
#include "KelLoupePoll/CoKelLoupePoll.h"

#include "platform/com/ConnectionPoint.h"
#include "outside/LoupePS/KelLoupeTypeLibrary.h"
#include "platform/win/TimeSetting.h"

namespace kel::loupe {

using kel::win::CriticalSectionLock;

namespace {


}  // namespace

const kel::com::TypeLibraryDescription& CoKelLoupePoll::TypeLibrary() { return KelLoupeTypeLibrary(); }

HRESULT CoKelLoupePoll::FinalConstruct() {
  try {
    queue_ = std::make_shared<PollQueue>();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CoKelLoupePoll::FinalRelease() {
  CriticalSectionLock lock(control_);
  if (SUCCEEDED(result_) && worker_) DisconnectLocked();
  queue_->Clear();
}

HRESULT CoKelLoupePoll::Connect(BSTR bstrServer, BSTR bstrSource, LONG lInProcess) {
  CriticalSectionLock lock(control_);
  if (worker_) return KEL_E_POLL_CONNECTED;
  std::u16string_view source = BstrView(bstrSource);
  if (source.empty()) return E_POINTER;
  std::u16string_view server = BstrView(bstrServer);
  if (server.empty()) server = u".";

  std::u16string name = lInProcess ? u"KelLoupeDll://" : u"KelLoupe://";
  name.append(server).append(u"/").append(source);
  // Refused before anything starts: the name would not fit the display-name buffer.
  if (name.size() > kMaxDisplayName) return E_INVALIDARG;

  if (HRESULT hr = queue_->OpenArrivals(); FAILED(hr)) return hr;
  queue_->SetSource(std::u16string(source));
  result_ = E_FAIL;
  ComPtr<KelLoupePollSink> sink;
  HRESULT hr = kel::com::MakeObject(&sink, queue_);
  std::shared_ptr<PollWorker> worker;
  if (SUCCEEDED(hr)) hr = PollWorker::Start(std::move(name), ComPtr<IDispatch>::Share(sink.get()), &worker);
  // The bind runs on the worker's thread, and a time-out comes back as a failure. worker_ is set
  // only after success, so a failed Connect can be tried again.
  if (SUCCEEDED(hr)) hr = worker->WaitUntilBound(kel::win::MillisecondsSetting("KEL_CONNECT_TIMEOUT_MS", kConnectWaitMs));
  result_ = hr;
  if (FAILED(hr)) {
    if (sink) sink->Close();
    queue_->CloseArrivals();
    return hr;
  }
  worker_ = std::move(worker);
  sink_ = std::move(sink);
  return hr;
}

HRESULT CoKelLoupePoll::Disconnect() {
  CriticalSectionLock lock(control_);
  return DisconnectLocked();
}

HRESULT CoKelLoupePoll::DisconnectLocked() {
  // result_ keeps its success after a disconnect, so a second Disconnect returns S_OK with nothing
  // left to stop.
  if (FAILED(result_)) return KEL_E_POLL_NOT_CONNECTED;
  queue_->CloseArrivals();
  if (worker_) {
    worker_->Stop(kStopWaitMs);
    worker_.reset();
  }
  if (sink_) {
    sink_->Close();
    sink_ = nullptr;
  }
  // Cleared last, after the worker's stop and the sink's close, so that items queued up to then go
  // too.
  queue_->Clear();
  return S_OK;
}

// An lTimeout of -1 becomes 0xFFFFFFFF, which is INFINITE. Running out of time is no error: the
// result is S_OK with 0 stored.
HRESULT CoKelLoupePoll::WaitForLogItem(LONG lTimeout, LONG* plItemReady) {
  if (!plItemReady) return E_POINTER;
  *plItemReady = queue_->WaitForItem(static_cast<DWORD>(lTimeout)) ? 1 : 0;
  return S_OK;
}

HRESULT CoKelLoupePoll::PollLogItem(IKelLoupeLogItem** ppLogItem) {
  if (!ppLogItem) return E_POINTER;
  return queue_->Take(ppLogItem);
}

HRESULT CoKelLoupePoll::get_Filter(BSTR* pbstrFilter) {
  if (!pbstrFilter) return E_POINTER;
  *pbstrFilter = nullptr;
  std::u16string filter = queue_->Filter();
  // No filter is S_OK with a null string, so a null after the allocation below can only mean that
  // memory ran out.
  if (filter.empty()) return S_OK;
  *pbstrFilter = SysAllocStringLen(filter.data(), static_cast<UINT>(filter.size()));
  return *pbstrFilter ? S_OK : E_OUTOFMEMORY;
}

HRESULT CoKelLoupePoll::put_Filter(BSTR bstrFilter) {
  CriticalSectionLock lock(control_);
  // Null keeps the stored text, yet a connected sink is still advised again below; an empty
  // non-null string replaces the text.
  if (bstrFilter) queue_->SetFilter(std::u16string(BstrView(bstrFilter)));
  ComPtr<IKelLoupe> monitor = worker_ ? worker_->Monitor() : nullptr;
  if (!monitor) return S_OK;  // taken at the next Connect
  // The monitor keeps one filter record per sink and fetches it on the sink's next item after an advise:
  // a second advise resets that record, and its unadvise leaves the first connection in place.
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = monitor->QueryInterface(IID_PPV_ARGS(container.Put()));
  ComPtr<IConnectionPoint> point;
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IKelLoupeEvents, point.Put());
  DWORD cookie = 0;
  if (SUCCEEDED(hr)) hr = point->Advise(worker_->Sink(), &cookie);
  if (FAILED(hr)) return hr;
  return point->Unadvise(cookie);
}

HRESULT CoKelLoupePoll::SendCommand(LONG lCommand, BSTR bstrCommand, BSTR* pbstrReply) {
  CriticalSectionLock lock(control_);
  ComPtr<IKelLoupe> monitor = worker_ ? worker_->Monitor() : nullptr;
  if (!monitor) return E_FAIL;
  // control_ stays held until the reply is back, so a slow command delays a Disconnect from
  // another thread.
  return monitor->SendCommand(lCommand, bstrCommand, pbstrReply);
}

HRESULT CoKelLoupePoll::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IKelLoupePoll ? S_OK : S_FALSE;
}

}  // namespace kel::loupe
