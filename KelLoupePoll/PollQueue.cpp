#include "KelLoupePoll/PollQueue.h"

#include "platform/com/Marshal.h"
#include "platform/win/Event.h"
#include "platform/win/LastError.h"
#include "platform/win/Wait.h"

namespace kel::loupe {

using kel::win::CriticalSectionLock;

PollQueue::~PollQueue() { Clear(); }

HRESULT PollQueue::Push(IKelLoupeLogItem* item) {
  ComPtr<IStream> stream;
  HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IKelLoupeLogItem, item, stream.Put());
  if (FAILED(hr)) return hr;
  CriticalSectionLock lock(lock_);
  try {
    streams_.push_back(std::move(stream));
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
  ComPtr<IStream> stream;
  {
    CriticalSectionLock lock(lock_);
    if (streams_.empty()) return E_FAIL;
    stream = std::move(streams_.front());
    streams_.pop_front();
  }
  return CoGetInterfaceAndReleaseStream(stream.Detach(), IID_IKelLoupeLogItem, reinterpret_cast<void**>(item));
}

std::size_t PollQueue::Length() {
  CriticalSectionLock lock(lock_);
  return streams_.size();
}

void PollQueue::Clear() {
  std::deque<ComPtr<IStream>> taken;
  {
    CriticalSectionLock lock(lock_);
    taken.swap(streams_);
  }
  for (ComPtr<IStream>& stream : taken) {
    ComPtr<IKelLoupeLogItem> item;
    CoGetInterfaceAndReleaseStream(stream.Detach(), IID_IKelLoupeLogItem, item.PutVoid());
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
    if (!streams_.empty()) return true;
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
