// Delivery on the window's thread: the handler of WM_RECEIVE_LOGITEM, the per-sink filters, and the
// connection point's Advise and Unadvise. The lock is held only to copy the sinks with their filters (once
// per batch of items while they stay as they are), to look up or change the filter table and to take an
// item; never while a sink is called, so a sink may advise or unadvise from inside an event.
#include "KelLoupe/CoKelLoupe.h"
#include "common/KelLoupeEnumerators.h"
#include "common/SinkCall.h"
#include "platform/com/Module.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"
#include "platform/win/Window.h"

namespace kel::loupe {
namespace {

constexpr std::size_t kItemsPerMessage = 64;
constexpr HRESULT kInvalidDatatype = HRESULT_FROM_WIN32(1804);  // ERROR_INVALID_DATATYPE: 0x8007070C

// Guards every monitor window's user data against the monitor's last release on another thread. Never
// destroyed: windows may still be served while the process exits.
kel::win::CriticalSection& WindowLock() {
  static auto* lock = new kel::win::CriticalSection;
  return *lock;
}

}  // namespace

LRESULT CALLBACK CoKelLoupe::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_RECEIVE_LOGITEM) {
    // A sink may release the monitor from inside an event: the reference taken here keeps it to the end of
    // the handler. A monitor whose last reference is gone is served only inside its own release on this
    // thread (its stop waits here); one going on another thread is left alone, it is about to detach.
    ComPtr<CoKelLoupe> hold;
    CoKelLoupe* self = nullptr;
    {
      kel::win::CriticalSectionLock lock(WindowLock());
      self = reinterpret_cast<CoKelLoupe*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (self && self->TryAddRef())
        hold = ComPtr<CoKelLoupe>::Adopt(self);
      else if (self && self->releasingThread_.load() != GetCurrentThreadId())
        self = nullptr;
    }
    if (self) self->OnReceiveLogItem();
    return 0;
  }
  // A detached window held the library for its procedure; nothing of it runs after this message.
  if (msg == WM_NCDESTROY && !GetWindowLongPtrW(hwnd, GWLP_USERDATA)) kel::com::ThisModule().Unlock();
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void CoKelLoupe::DetachWindow() {
  kel::com::ThisModule().Lock();
  {
    kel::win::CriticalSectionLock lock(WindowLock());
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  }
  if (!PostMessageW(window_, WM_CLOSE, 0, 0)) kel::com::ThisModule().Unlock();  // its thread ended: it is gone
}

void CoKelLoupe::OnReceiveLogItem() {
  // Items already announced go out in the same message, one at a time and in queue order: the hand-over
  // between threads, not the delivery, is what costs, and a batch pays it once. A batch is bounded so the
  // thread's other messages are not held up; the message loop comes back for the rest.
  std::vector<ComPtr<IKelLoupeLogItem>> delivered;
  delivered.reserve(kItemsPerMessage);
  SinkSnapshot sinks;
  while (delivered.size() < kItemsPerMessage) {
    ComPtr<IKelLoupeLogItem> item = core_->TakeAnnounced();
    if (!item) break;
    Deliver(item.get(), &sinks);
    core_->ItemDelivered();
    delivered.push_back(std::move(item));
  }
  const bool full = delivered.size() == kItemsPerMessage;
  core_->Retire(&delivered);
  if (full) core_->WakeIfQueued();
}

template <class Visit>
void CoKelLoupe::ForEachSink(SinkSnapshot* sinks, Visit&& visit) {
  // Each item goes to the slots as they are when it starts: the slot count is read once; slots emptied
  // meanwhile are skipped, slots added meanwhile wait for the next item. While the table stays unchanged the
  // batch's copy says exactly that; once a sink changes it from inside an event (or another thread does),
  // the copy is made again for the next item and the rest of this one reads each slot as it is now.
  CRITICAL_SECTION& lock = core_->Lock();
  if (sinks->generation != sinkGeneration_.load()) {
    sinks->entries.clear();
    kel::win::CriticalSectionLock hold(lock);
    sinks->generation = sinkGeneration_.load();
    sinks->slots = sinks_.SlotCount();
    for (std::size_t i = 0; i < sinks->slots; ++i) {
      ComPtr<IDispatch> sink = sinks_.At(i);
      if (!sink) continue;
      auto filter = filters_.find(sink.get());
      sinks->entries.push_back({i, std::move(sink), filter == filters_.end() ? nullptr : filter->second});
    }
  }
  std::size_t next = 0;  // the first slot not visited
  for (const SinkSnapshot::Entry& entry : sinks->entries) {
    if (sinkGeneration_.load() != sinks->generation) break;
    next = entry.slot + 1;
    if (!visit(entry.sink.get(), entry.filter)) return;
  }
  if (sinkGeneration_.load() == sinks->generation) return;
  for (std::size_t i = next; i < sinks->slots; ++i) {
    ComPtr<IDispatch> sink;
    {
      kel::win::CriticalSectionLock hold(lock);
      sink = sinks_.At(i);
    }
    if (sink && !visit(sink.get(), std::shared_ptr<const FilterRecord>())) return;
  }
}

void CoKelLoupe::Deliver(IKelLoupeLogItem* item, SinkSnapshot* sinks) {
  LONG code32 = 0;
  if (FAILED(item->get_Code32(&code32))) return;

  if (statusEvents_.load() != 0 && code32 == KEL_STATUS_ITEM_CODE32) {
    kel::Bstr description;
    if (FAILED(item->get_Description(description.Put()))) return;
    ForEachSink(sinks, [&](IDispatch* sink, const std::shared_ptr<const FilterRecord>&) {
      kel::Variant arg = kel::Variant::Str(description.View());
      InvokeSink(sink, DISPID_OnStatusMessage, &arg, 1, nullptr);
      return true;
    });
    return;
  }

  // One argument for every sink: the item as VT_DISPATCH, holding no reference of its own.
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DISPATCH;
  arg.pdispVal = item;
  ForEachSink(sinks, [&](IDispatch* sink, const std::shared_ptr<const FilterRecord>& known) {
    std::shared_ptr<const FilterRecord> fetched;
    const FilterRecord* filter = known.get();
    if (!filter) {
      if (FAILED(FetchFilter(sink, &fetched)) || !fetched) return false;  // this item goes to no further sink
      filter = fetched.get();
    }
    if (code32 != KEL_STATUS_ITEM_CODE32) {
      bool accepted = FilterAccepts(
          *filter, [&] { return ReadShort(item, &IKelLoupeLogItem::get_Category); },
          [&] { return ReadShort(item, &IKelLoupeLogItem::get_Severity); },
          [&] { return ReadShort(item, &IKelLoupeLogItem::get_Code); });
      if (!accepted) return true;
    }
    InvokeSink(sink, DISPID_OnReceiveLogItem, &arg, 1, nullptr);
    return true;
  });
}

HRESULT CoKelLoupe::FetchFilter(IDispatch* sink, std::shared_ptr<const FilterRecord>* record) {
  CRITICAL_SECTION& lock = core_->Lock();
  {
    kel::win::CriticalSectionLock hold(lock);
    auto& entry = filters_[sink];
    if (entry) {
      *record = entry;
      return S_OK;
    }
    // Stored before the call: a sink whose fetch fails is not asked again while it stays connected.
    entry = std::make_shared<const FilterRecord>();
    SinksChanged();
  }

  kel::Variant args[2] = {kel::Variant::Str(core_->Source()), kel::Variant::Str(core_->Server())};
  kel::Variant answer;
  HRESULT hr = InvokeSink(sink, DISPID_OnGetFilter, args, 2, &answer);
  FilterRecord parsed;
  if (SUCCEEDED(hr)) {
    if (answer.vt == VT_BSTR) {
      if (answer.bstrVal && SysStringLen(answer.bstrVal) > 0)
        parsed = ParseFilterText(BstrView(answer.bstrVal));
    } else if (answer.vt != VT_EMPTY) {
      hr = kInvalidDatatype;
    }
  }
  auto fetched = std::make_shared<const FilterRecord>(std::move(parsed));

  kel::win::CriticalSectionLock hold(lock);
  auto it = filters_.find(sink);
  if (it == filters_.end()) {
    // Unadvised from inside its own OnGetFilter: nothing to deliver to.
    record->reset();
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  if (FAILED(hr)) return hr;  // the empty record stays: the sink is not asked again
  // Advised again meanwhile (the entry is empty once more): this item goes by what was just fetched, the
  // next one asks again.
  if (it->second) {
    it->second = fetched;
    SinksChanged();
  }
  *record = std::move(fetched);
  return hr;
}

HRESULT CoKelLoupe::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (!pUnkSink || !pdwCookie) return E_POINTER;
  *pdwCookie = 0;
  ComPtr<IDispatch> sink;
  HRESULT hr = pUnkSink->QueryInterface(DIID__IKelLoupeEvents, sink.PutVoid());
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  IDispatch* key = sink.get();
  kel::win::CriticalSectionLock hold(core_->Lock());
  DWORD cookie = sinks_.Add(std::move(sink));
  filters_[key] = nullptr;  // fetched again before the sink's next item
  SinksChanged();
  *pdwCookie = cookie;
  return S_OK;
}

HRESULT CoKelLoupe::Unadvise(DWORD dwCookie) {
  ComPtr<IDispatch> removed;
  {
    kel::win::CriticalSectionLock hold(core_->Lock());
    removed = sinks_.Remove(dwCookie);
    if (removed) {
      filters_.erase(removed.get());
      SinksChanged();
    }
  }
  return removed ? S_OK : CONNECT_E_NOCONNECTION;
}

HRESULT CoKelLoupe::EnumConnections(IEnumConnections** ppEnum) {
  if (!ppEnum) return E_POINTER;
  std::vector<std::pair<ComPtr<IUnknown>, DWORD>> snapshot;
  {
    kel::win::CriticalSectionLock hold(core_->Lock());
    snapshot = sinks_.Snapshot();
  }
  return CreateConnectionEnumerator(std::move(snapshot), ppEnum);
}

}  // namespace kel::loupe
