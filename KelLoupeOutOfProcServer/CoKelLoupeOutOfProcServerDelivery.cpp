// The connection object's delivery path on the main thread: the hidden window's two messages, the sink
// resolution after every Connect, routing each item by its own Server and Source, the per-client filters,
// and the connection point's sink list.
#include <optional>

#include "common/ChainError.h"
#include "common/ErrorCodes.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "common/KelLoupeEnumerators.h"
#include "common/SinkCall.h"
#include "KelLoupeOutOfProcServer/CoKelLoupeOutOfProcServer.h"
#include "interfaces/StatusItem.h"
#include "platform/com/Bstr.h"
#include "platform/com/TaskMem.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"
#include "platform/win/Window.h"

namespace kel::loupe {
namespace {

// One-way: the result is ignored anyway, and nobody waits for a slow client.
HRESULT SendItem(IDispatch* sink, IKelLoupeLogItem* item) {
  kel::Variant arg;
  arg.vt = VT_DISPATCH;
  arg.pdispVal = ComPtr<IDispatch>::Share(item).Detach();
  return InvokeSink(sink, DISPID_OnReceiveLogItem, &arg, 1, nullptr);
}

// The per-client copy, in its own names, of the end that the pipe's reader handed on.
ComPtr<IKelLoupeLogItem> EndFor(const ClientRecord& record, IKelLoupeLogItem* end) {
  kel::Bstr why;
  end->get_Description(why.Put());
  ComPtr<IKelLoupeLogItem> told;
  if (FAILED(MakeEndOfStreamStatus(record.writtenSource, why.View(), EndOfStreamResultOf(end).value_or(E_FAIL),
                                   told.Put())))
    return nullptr;
  told->put_Server(kel::Bstr(record.writtenServer).get());
  return told;
}

// What a skipped item counts as: the items a "Skipped N items" status stands for, else itself.
std::uint64_t ItemsStoodFor(IKelLoupeLogItem* item) {
  LONG code32 = 0;
  ComPtr<IKelLoupeLogParams> params;
  LONG count = 0;
  if (FAILED(item->get_Code32(&code32)) || code32 != KEL_STATUS_ITEM_CODE32 ||
      FAILED(item->get_Parameters(params.Put())) || !params || FAILED(params->get_Count(&count)))
    return 1;
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IKelLoupeLogParam> param;
    kel::Bstr name;
    kel::Variant value;
    if (FAILED(params->get_Item(i, param.Put())) || FAILED(param->get_Name(name.Put())) ||
        name.View() != kSkippedParameter || FAILED(param->get_Value(&value)))
      continue;
    if (value.vt == VT_I4 && value.lVal > 0) return static_cast<std::uint64_t>(value.lVal);
    if (value.vt == VT_I8 && value.llVal > 0) return static_cast<std::uint64_t>(value.llVal);
  }
  return 1;
}

// A delivery under way on the main thread, for as long as it lives: calls into plain IDispatch sinks wait
// for their answer, and a SendCommand served meanwhile must not start another delivery inside this one.
class DeliveryUnderWay {
 public:
  explicit DeliveryUnderWay(int& depth) : depth_(depth) { ++depth_; }
  ~DeliveryUnderWay() { --depth_; }
  DeliveryUnderWay(const DeliveryUnderWay&) = delete;
  DeliveryUnderWay& operator=(const DeliveryUnderWay&) = delete;

 private:
  int& depth_;
};

// The task allocator's array of GetClientIDVector, freed on every way out.
struct TaskArray {
  LONG* ids = nullptr;
  LONG count = 0;
  ~TaskArray() { CoTaskMemFree(ids); }
};

}  // namespace

LRESULT CALLBACK CoKelLoupeOutOfProcServer::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CoKelLoupeOutOfProcServer*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NEW_CLIENT) {
    if (self) self->ResolveSinks();
    return 0;
  }
  if (msg == WM_SINK_ANSWERED) {
    if (self) self->OnSinkAnswered();
    return 0;
  }
  if (msg == WM_CLIENT_GONE) {
    if (self) self->DisconnectGoneClients();
    return 0;
  }
  if (msg == WM_RECEIVE_LOGITEM) {
    auto* eventMgr = reinterpret_cast<IKelLoupeEventMgr*>(lParam);
    if (self) {
      self->OnReceiveLogItem(eventMgr);
    } else if (eventMgr) {
      eventMgr->Release();  // every message carries one reference
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void CoKelLoupeOutOfProcServer::ResolveSinks() {
  ++runsWaiting_;
  StepResolution();
}

// A run visits the records after the cursor in id order and ends at the end of the table or at the first
// record that no sink claims; runs follow one another, one per Connect. Ids up to the counter that have no
// record were disconnected before their turn: they are passed over, so a subscription ended early never
// holds up the resolution of every later one. The question about a record is asked off this thread: the
// main thread serves everyone else meanwhile, and the run goes on when its answer is in (OnSinkAnswered).
void CoKelLoupeOutOfProcServer::StepResolution() {
  std::erase_if(asked_, [](const std::shared_ptr<SinkResolution>& r) { return r->Ended(); });
  while (!resolution_) {
    if (!runActive_) {
      if (runsWaiting_ == 0) return;
      --runsWaiting_;
      runActive_ = true;
    }
    std::u16string server;
    std::u16string source;
    LONG id = 0;
    {
      kel::win::CriticalSectionLock lock(lock_);
      while (resolutionCursor_ < clientCounter_ && id == 0) {
        auto it = clientTable_.find(++resolutionCursor_);
        if (it == clientTable_.end() || it->second.sink) continue;
        id = resolutionCursor_;
        server = it->second.server;
        source = it->second.source;
      }
    }
    if (id == 0) {
      runActive_ = false;  // the end of the table
      continue;
    }
    resolution_ = SinkResolution::Ask(id, std::move(server), std::move(source), CandidateSinks(), window_,
                                      WM_SINK_ANSWERED);
    if (resolution_) {
      asked_.push_back(resolution_);
    } else {
      runActive_ = false;  // nobody to ask: it stays without a sink for good
      HandOverEarlyItems(id);
    }
  }
}

void CoKelLoupeOutOfProcServer::OnSinkAnswered() {
  if (!resolution_ || !resolution_->Decided()) return;
  std::shared_ptr<SinkResolution> decided = std::move(resolution_);
  ComPtr<IDispatch> claimant = decided->Claimant();
  if (claimant) {
    kel::win::CriticalSectionLock lock(lock_);
    auto it = clientTable_.find(decided->Id());
    if (it != clientTable_.end() && !it->second.sink) {
      it->second.sink = std::move(claimant);
      StartFlow(it->second);
    }
  } else {
    runActive_ = false;  // nobody claimed it: it stays without a sink for good, and the run ends here
  }
  HandOverEarlyItems(decided->Id());
  StepResolution();
}

bool CoKelLoupeOutOfProcServer::AwaitsResolution(LONG id) const {
  return id > resolutionCursor_ || (resolution_ && resolution_->Id() == id);
}

void CoKelLoupeOutOfProcServer::HandOverEarlyItems(LONG id) {
  // A sink may release the last client reference from inside an event: the object lives until this is done.
  ComPtr<IKelLoupeOutOfProcServer> keepAlive = ComPtr<IKelLoupeOutOfProcServer>::Share(this);
  kel::win::CriticalSectionLock lock(lock_);
  auto it = clientTable_.find(id);
  if (it == clientTable_.end()) return;
  std::vector<ComPtr<IKelLoupeLogItem>> early = std::move(it->second.early);
  const std::uint64_t skipped = std::exchange(it->second.earlySkipped, 0);
  ComPtr<IDispatch> sink = it->second.sink;
  if (!sink) return;
  DeliveryUnderWay delivering(deliveryDepth_);
  for (const ComPtr<IKelLoupeLogItem>& item : early) {
    if (!clientTable_.count(id)) return;  // a sink call may have ended it meanwhile
    DeliverTo(id, sink.get(), item.get());
  }
  if (auto flow = flows_.find(sink.get()); skipped > 0 && flow != flows_.end()) flow->second->Skip(skipped);
}

std::vector<ComPtr<IDispatch>> CoKelLoupeOutOfProcServer::CandidateSinks() {
  // Sinks that no record holds yet come first, in list order, then the bound ones; sinks whose client has
  // gone are not asked at all.
  std::vector<ComPtr<IDispatch>> order;
  std::vector<ComPtr<IDispatch>> bound;
  kel::win::CriticalSectionLock lock(lock_);
  for (std::size_t i = 0; i < sinks_.SlotCount(); ++i) {
    ComPtr<IDispatch> sink = sinks_.At(i);
    if (!sink) continue;
    auto flow = flows_.find(sink.get());
    if (flow == flows_.end()) {
      order.push_back(std::move(sink));
    } else if (!flow->second->Gone()) {
      bound.push_back(std::move(sink));
    }
  }
  for (auto& sink : bound) order.push_back(std::move(sink));
  return order;
}

HRESULT CoKelLoupeOutOfProcServer::GetDispatchInterface(LONG lClientID, IDispatch** ppSink) {
  KelErrorContext ctx(CLSID_KelLoupeOutOfProcServer, IID_IKelLoupeOutOfProcServer, u"GetDispatchInterface");
  return KelLoggingMethod(ctx, [&] {
    if (!ppSink) return E_POINTER;
    kel::win::CriticalSectionLock lock(lock_);
    auto it = clientTable_.find(lClientID);
    if (it != clientTable_.end()) *ppSink = ComPtr<IDispatch>(it->second.sink).Detach();
    return S_OK;
  });
}

void CoKelLoupeOutOfProcServer::OnReceiveLogItem(IKelLoupeEventMgr* eventMgr) {
  ComPtr<IKelLoupeEventMgr> carried = ComPtr<IKelLoupeEventMgr>::Adopt(eventMgr);
  // A sink may release the last client reference from inside an event: the object lives until this is done.
  ComPtr<IKelLoupeOutOfProcServer> keepAlive = ComPtr<IKelLoupeOutOfProcServer>::Share(this);
  KelErrorContext ctx(CLSID_KelLoupeOutOfProcServer, IID_IKelLoupeOutOfProcServer, u"OnReceiveLogItem");
  KelLoggingMethod(ctx, [&] {
    kel::win::CriticalSectionLock lock(lock_);
    if (!carried) return S_OK;
    ComPtr<IKelLoupeLogItem> item;
    HRESULT hr = carried->GetLogItem(item.Put());
    if (FAILED(hr)) KelChainErrorFrom(ctx, hr, carried.get(), IID_IKelLoupeEventMgr, u"Get LogItem");
    if (!item) return S_OK;

    kel::Bstr source;
    hr = item->get_Source(source.Put());
    if (FAILED(hr)) KelChainErrorFrom(ctx, hr, item.get(), IID_IKelLoupeLogItem, u"Get LogItem Source");
    kel::Bstr server;
    hr = item->get_Server(server.Put());
    if (FAILED(hr)) KelChainErrorFrom(ctx, hr, item.get(), IID_IKelLoupeLogItem, u"Get LogItem Server");

    TaskArray ids;
    const std::u16string upperServer = kel::UpperAsciiLetters(server.View());
    kel::Bstr upperSource(kel::UpperAsciiLetters(source.View()));
    auto entry = serverTable_.find(upperServer);
    if (entry != serverTable_.end()) {
      hr = entry->second->GetClientIDVector(upperSource.get(), &ids.count, &ids.ids);
      if (FAILED(hr))
        KelChainErrorFrom(ctx, hr, entry->second.get(), IID_IKelLoupeObjectMgr,
                          u"Get the ClientID Vector for the given Source");
    }

    DeliveryUnderWay delivering(deliveryDepth_);
    // The reader's end, which the server itself tells every subscriber, filter or not.
    const bool end = EndOfStreamResultOf(item.get()).has_value();
    for (LONG i = 0; i < ids.count && ids.ids; ++i) {
      ComPtr<IDispatch> sink;
      GetDispatchInterface(ids.ids[i], sink.Put());
      if (!sink && !AwaitsResolution(ids.ids[i])) continue;
      auto record = clientTable_.find(ids.ids[i]);  // a sink call may have ended it meanwhile
      if (record == clientTable_.end()) continue;
      if (end && sink) {
        DeliverEnd(ids.ids[i], sink.get(), item.get());
        continue;
      }
      if (end) {
        if (ComPtr<IKelLoupeLogItem> told = EndFor(record->second, item.get())) record->second.early.push_back(told);
        continue;
      }
      bool accepted = FilterAccepts(
          record->second.filter, [&] { return ReadShort(item.get(), &IKelLoupeLogItem::get_Category); },
          [&] { return ReadShort(item.get(), &IKelLoupeLogItem::get_Severity); },
          [&] { return ReadShort(item.get(), &IKelLoupeLogItem::get_Code); });
      if (!accepted) continue;
      if (sink) {
        DeliverTo(ids.ids[i], sink.get(), item.get());
      } else if (record->second.early.size() < SinkFlow::kMaxInFlight) {
        record->second.early.push_back(item);
      } else {
        ++record->second.earlySkipped;
      }
    }
    // The told subscriptions leave the ended pipe, which closes, so that the next Connect to the source opens
    // it anew instead of joining a reader that has ended; their records stay until they Disconnect.
    if (auto again = serverTable_.find(upperServer); end && again != serverTable_.end()) {
      ComPtr<IKelLoupeObjectMgr> objectMgr = again->second;
      for (LONG i = 0; i < ids.count && ids.ids; ++i) objectMgr->RemoveClient(ids.ids[i], upperSource.get());
    }
    DisconnectGoneClients();
    return S_OK;
  });
}

void CoKelLoupeOutOfProcServer::DeliverTo(LONG id, IDispatch* sink, IKelLoupeLogItem* item) {
  auto send = [&](IKelLoupeLogItem* what) { return SendItem(sink, what); };
  // A plain IDispatch sink's calls wait for its answer, and the client may Disconnect from inside one: that
  // stops the flow, whose thread then lets it go, and erases the record. The flow is held here, and the record
  // is not used after a call without being looked up again.
  std::shared_ptr<SinkFlow> flow;
  if (auto found = flows_.find(sink); found != flows_.end()) flow = found->second;
  if (!flow) {
    send(item);
    return;
  }
  SinkFlow::Admission admitted = flow->Admit(flow->Full() ? ItemsStoodFor(item) : 1);
  auto found = clientTable_.find(id);
  if (found == clientTable_.end()) return;
  const ClientRecord& record = found->second;
  if (!admitted.send) {
    if (admitted.episodeStarts) {
      KelErrorContext ctx(CLSID_KelLoupeOutOfProcServer, IID_IKelLoupeOutOfProcServer, u"OnReceiveLogItem");
      KelLoggingMethod(ctx, [&](HRESULT&) {
        KelThrowError(ctx, S_FALSE, code::kClientFallingBehind, u"Client falls behind: skipping its items",
                      {{u"Server", record.server}, {u"Source", record.source}});
      });
    }
    return;
  }
  if (admitted.gap > 0) {
    ComPtr<IKelLoupeLogItem> status;
    if (SUCCEEDED(MakeSkippedItemsStatus(record.writtenSource, admitted.gap, status.Put()))) {
      status->put_Server(kel::Bstr(record.writtenServer).get());
      flow->Sent(send(status.get()));
      if (!clientTable_.count(id)) return;
    }
  }
  flow->Sent(send(item));
}

void CoKelLoupeOutOfProcServer::DeliverEnd(LONG id, IDispatch* sink, IKelLoupeLogItem* end) {
  auto found = clientTable_.find(id);
  if (found == clientTable_.end()) return;
  ComPtr<IKelLoupeLogItem> told = EndFor(found->second, end);
  if (!told) return;
  std::shared_ptr<SinkFlow> flow;
  if (auto f = flows_.find(sink); f != flows_.end()) flow = f->second;
  HRESULT sent = SendItem(sink, told.get());
  if (flow) flow->Sent(sent);
}

void CoKelLoupeOutOfProcServer::StartFlow(const ClientRecord& record) {
  kel::win::CriticalSectionLock lock(lock_);
  if (flows_.count(record.sink.get())) return;
  if (auto flow = SinkFlow::Start(record.sink, record.server, record.source, window_, WM_CLIENT_GONE))
    flows_.emplace(record.sink.get(), std::move(flow));
}

void CoKelLoupeOutOfProcServer::StopUnusedFlow(IDispatch* sink) {
  kel::win::CriticalSectionLock lock(lock_);
  auto flow = flows_.find(sink);
  if (flow == flows_.end()) return;
  for (const auto& [id, record] : clientTable_)
    if (record.sink.get() == sink) return;
  flow->second->Stop();
  flows_.erase(flow);
}

void CoKelLoupeOutOfProcServer::DisconnectGoneClients() {
  std::vector<LONG> gone;
  {
    kel::win::CriticalSectionLock lock(lock_);
    for (const auto& [id, record] : clientTable_) {
      auto flow = record.sink ? flows_.find(record.sink.get()) : flows_.end();
      if (flow != flows_.end() && flow->second->Gone()) gone.push_back(id);
    }
  }
  for (LONG id : gone) EndSubscription(id);
}

HRESULT CoKelLoupeOutOfProcServer::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pUnkSink || !pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  // Any sink with IDispatch is accepted; through the events interface, when it answers for it, calls that
  // want no result cross the bus one-way instead of waiting for the client.
  ComPtr<IDispatch> sink;
  if (FAILED(pUnkSink->QueryInterface(DIID__IKelLoupeOutOfProcServerEvents, sink.PutVoid())) || !sink) {
    if (FAILED(pUnkSink->QueryInterface(IID_PPV_ARGS(sink.Put()))) || !sink) return CONNECT_E_CANNOTCONNECT;
  }
  kel::win::CriticalSectionLock lock(lock_);
  DWORD cookie = sinks_.Add(std::move(sink));
  if (cookie == 0) return CONNECT_E_ADVISELIMIT;
  *pdwCookie = cookie;
  return S_OK;
}

HRESULT CoKelLoupeOutOfProcServer::Unadvise(DWORD dwCookie) {
  ComPtr<IDispatch> removed;
  {
    kel::win::CriticalSectionLock lock(lock_);
    removed = sinks_.Remove(dwCookie);
  }
  return removed ? S_OK : CONNECT_E_NOCONNECTION;
}

HRESULT CoKelLoupeOutOfProcServer::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::vector<std::pair<ComPtr<IUnknown>, DWORD>> snapshot;
  {
    kel::win::CriticalSectionLock lock(lock_);
    snapshot = sinks_.Snapshot();
  }
  return CreateConnectionEnumerator(std::move(snapshot), ppEnum);
}

}  // namespace kel::loupe
