#include "KelLoupePoll/PollQueue.h"

#include "platform/com/Marshal.h"
#include "platform/win/Event.h"
#include "platform/win/LastError.h"
#include "platform/win/Wait.h"
#include "interfaces/StatusItem.h"

namespace kel::loupe {

using kel::win::CriticalSectionLock;

PollQueue::~PollQueue() { Clear(); }

HRESULT PollQueue::Push(IKelLoupeLogItem* item) {
  {
    CriticalSectionLock lock(lock_);
    if (items_ >= limit_) {
      // One gap entry per run of skips, so entries stay within twice the bound.
      try {
        if (entries_.empty() || entries_.back().stream) entries_.push_back({});
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      ++entries_.back().skipped;
      if (arrival_) SetEvent(arrival_.get());
      return S_OK;
    }
  }
  ComPtr<IStream> stream;
  HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IKelLoupeLogItem, item, stream.Put());
  if (FAILED(hr)) return hr;
  CriticalSectionLock lock(lock_);
  try {
    entries_.push_back({std::move(stream), 0});
    ++items_;
  } catch (const std::bad_alloc&) {
    // The stream still carries the item's reference: let the unmarshal release it.
    ComPtr<IKelLoupeLogItem> dropped;
    CoGetInterfaceAndReleaseStream(stream.Detach(), IID_IKelLoupeLogItem, dropped.PutVoid());
    return E_OUTOFMEMORY;
  }
  if (arrival_) SetEvent(arrival_.get());
  return S_OK;
}

HRESULT PollQueue::Take(IKelLoupeLogItem** item) {
  *item = nullptr;
  Entry entry;
  std::u16string source;
  {
    CriticalSectionLock lock(lock_);
    if (entries_.empty()) return E_FAIL;
    entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry.stream) {
      --items_;
    } else {
      source = source_;
    }
  }
  if (!entry.stream) return MakeSkippedItemsStatus(source, entry.skipped, item);
  return CoGetInterfaceAndReleaseStream(entry.stream.Detach(), IID_IKelLoupeLogItem, reinterpret_cast<void**>(item));
}

std::size_t PollQueue::Length() {
  CriticalSectionLock lock(lock_);
  return entries_.size();
}

void PollQueue::SetSource(std::u16string source) {
  CriticalSectionLock lock(lock_);
  source_ = std::move(source);
}

void PollQueue::Clear() {
  std::deque<Entry> taken;
  {
    CriticalSectionLock lock(lock_);
    taken.swap(entries_);
    items_ = 0;
  }
  for (Entry& entry : taken) {
    if (!entry.stream) continue;
    ComPtr<IKelLoupeLogItem> item;
    CoGetInterfaceAndReleaseStream(entry.stream.Detach(), IID_IKelLoupeLogItem, item.PutVoid());
  }
}

HRESULT PollQueue::OpenArrivals() {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) return HRESULT_FROM_WIN32(GetLastError());
  CriticalSectionLock lock(lock_);
  arrival_.Reset(event);
  return S_OK;
}

void PollQueue::CloseArrivals() {
  CriticalSectionLock lock(lock_);
  if (arrival_) SetEvent(arrival_.get());
  arrival_.Reset();
}

bool PollQueue::WaitForItem(DWORD ms) {
  HANDLE event = nullptr;
  {
    CriticalSectionLock lock(lock_);
    if (!entries_.empty()) return true;
    if (!arrival_ || ms == 0) return false;
    // Under the lock, so a Push that follows is seen by the wait; a stale signal is dropped here.
    ResetEvent(arrival_.get());
    event = arrival_.get();
  }
  // A handle closed by CloseArrivals meanwhile makes the wait fail at once (the handle table never reuses it).
  WaitForSingleObject(event, ms);
  return Length() != 0;
}

std::u16string PollQueue::Filter() {
  CriticalSectionLock lock(lock_);
  return filter_;
}

void PollQueue::SetFilter(std::u16string filter) {
  CriticalSectionLock lock(lock_);
  filter_ = std::move(filter);
}

}  // namespace kel::loupe
