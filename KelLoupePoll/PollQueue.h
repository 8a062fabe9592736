#pragma once
// The poll adapter's item queue: log items marshaled on the worker thread, waiting for a client thread to
// take them, with the one arrival event and the filter text the sink hands the monitor. Shared by the poll
// object and its sink, so a sink the monitor still holds never reaches a destroyed object.
//
// The queue is bounded: a client that stops polling must not make the process grow without limit. Items that
// arrive while it is full are counted, not kept; the client then takes, at the place of the gap, the status
// item "Skipped N items" (interfaces/StatusItem.h), made when it is taken.
#include <cstdint>
#include <deque>
#include <string>

#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/win/CriticalSection.h"
#include "platform/win/UniqueHandle.h"

namespace kel::loupe {

// Items a client may leave unpolled before later ones are skipped.
inline constexpr std::size_t kPollQueueLimit = 10000;

class PollQueue {
 public:
  explicit PollQueue(std::size_t limit = kPollQueueLimit) : limit_(limit) {}
  ~PollQueue();  // Clear()
  PollQueue(const PollQueue&) = delete;
  PollQueue& operator=(const PollQueue&) = delete;

  // Marshals the item for another thread of the process, appends it and sets the arrival event. The
  // marshaling failure otherwise; the item is then not queued. A full queue counts the item as skipped.
  HRESULT Push(IKelLoupeLogItem* item);
  // Takes the oldest item off the queue and unmarshals it into the calling thread's apartment, or makes the
  // status item of a gap there. E_FAIL and null when the queue is empty.
  HRESULT Take(IKelLoupeLogItem** item);
  // What a client can take: queued items and gaps.
  std::size_t Length();
  // The source name status items carry.
  void SetSource(std::u16string source);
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
  // A queued item, or (without a stream) a gap of skipped items.
  struct Entry {
    ComPtr<IStream> stream;
    std::uint64_t skipped = 0;
  };

  const std::size_t limit_;
  kel::win::CriticalSection lock_;  // the queue, the item count, the event handle, the filter and the source
  std::deque<Entry> entries_;
  std::size_t items_ = 0;  // entries that hold a stream: gaps take no room of the bound
  std::u16string source_;
  kel::win::UniqueHandle arrival_;
  std::u16string filter_;
};

}  // namespace kel::loupe
