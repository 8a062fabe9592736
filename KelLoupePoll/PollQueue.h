#pragma once
// The poll adapter's item queue: log items marshaled on the worker thread, waiting for a client thread to
// take them, with the one arrival event and the filter text the sink hands the monitor. Shared by the poll
// object and its sink, so a sink the monitor still holds never reaches a destroyed object.
#include <deque>
#include <string>

#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/win/CriticalSection.h"
#include "platform/win/UniqueHandle.h"

namespace kel::loupe {

class PollQueue {
 public:
  PollQueue() = default;
  ~PollQueue();  // Clear()
  PollQueue(const PollQueue&) = delete;
  PollQueue& operator=(const PollQueue&) = delete;

  // Marshals the item for another thread of the process, appends it and sets the arrival event. The
  // marshaling failure otherwise; the item is then not queued. Unbounded: a client that never polls keeps
  // every item until it disconnects.
  HRESULT Push(IKelLoupeLogItem* item);
  // Takes the oldest item off the queue and unmarshals it into the calling thread's apartment. E_FAIL and
  // null when the queue is empty.
  HRESULT Take(IKelLoupeLogItem** item);
  std::size_t Length();
  // Unmarshals and releases every queued item.
  void Clear();

  // Creates the auto-reset arrival event (at Connect). The system error as an HRESULT when it cannot.
  HRESULT OpenArrivals();
  // Wakes a client waiting for an item and closes the event (at Disconnect or a failed Connect).
  void CloseArrivals();
  // Whether an item is queued, after waiting at most ms for one when none is. Returns at once without an
  // arrival event. The event is reset before the queue is looked at again, so an item that arrives between
  // the caller's look and the wait is never slept through.
  bool WaitForItem(DWORD ms);

  std::u16string Filter();
  void SetFilter(std::u16string filter);

 private:
  kel::win::CriticalSection lock_;  // the queue, the event handle and the filter
  std::deque<ComPtr<IStream>> streams_;
  kel::win::UniqueHandle arrival_;
  std::u16string filter_;
};

}  // namespace kel::loupe
