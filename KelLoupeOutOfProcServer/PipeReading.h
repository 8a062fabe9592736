#pragma once
// The reading of one source's data pipe, from the opened pipe to the event manager: every message rebuilt, a
// missing Server filled in, each item handed over and counted in the order it came, and, when the reading
// ends by itself, the end-of-stream item after every item before it.
//
// Two roads. A local pipe is read by the thread that attached it (the server's main thread, the one that
// delivers): its descriptor is attached to that thread's message queue, and each serve reads one bounded
// batch without waiting, so an item costs the server one wake-up. A remote pipe's end can only be followed
// by a blocking read: RunBlocking reads it on a thread of its own.
// When the manager's counts are full nothing more is read until it says room came: the queue road detaches
// the pipe meanwhile (the pipe fills, and the source's own flow control takes over), the thread road waits.
//
// Ownership: shared by the pipe instance and, on the queue road, the queue's source entries; the pipe's
// handle, and so its descriptor, closes with this object, after the entries let go of it. Stop on another
// thread only shuts the connection down and wakes the reading thread, whose next serve detaches the entries.
// lock_ guards the event manager's references, which Stop takes away from any thread; everything under
// "the reading thread only" is touched by the thread that reads.
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/KelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/ItemRoom.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/win/CriticalSection.h"
#include "platform/win/SharedHandle.h"
#include "platform/win/UniqueFd.h"
#include "platform/win/UniqueHandle.h"
#include "protocol/PipeItemReader.h"

namespace kel::loupe {

class PipeReading : public std::enable_shared_from_this<PipeReading> {
 public:
  // Takes pipe. Null with the last error set when its events cannot be made.
  static std::shared_ptr<PipeReading> Make(HANDLE pipe, ComPtr<IKelLoupeEventMgr> eventMgr,
                                           ComPtr<IKelLoupeItemRoom> room, std::u16string server,
                                           std::u16string pipeName);
  PipeReading(const PipeReading&) = delete;
  PipeReading& operator=(const PipeReading&) = delete;

  // Reads on the calling thread's queue from now on. False when the pipe is no local one (or the queue would
  // not take it): RunBlocking is the road then.
  bool AttachToQueue();
  // The thread road: reads until the reading ends or Stop.
  void RunBlocking();
  // Any thread: nothing more is read or handed over, the source sees the reader's end at once, and the event
  // manager is let go before this returns.
  void Stop();
  // The reading's waiter: room came (or the manager went).
  void RoomCame();

 private:
  enum class Progress { More, Waiting, Ended };
  PipeReading(HANDLE pipe, ComPtr<IKelLoupeEventMgr> eventMgr, ComPtr<IKelLoupeItemRoom> room,
              std::u16string server, std::u16string pipeName);
  // One read: what it rebuilt goes to pending_, and the end of the stream after it when the read ended it.
  void ReadOnce(kel::win::Flow flow);
  // Hands pending_ over; Waiting when the counts were full.
  Progress HandOverPending();
  Progress Feed(const KelErrorContext& ctx, HRESULT& result);
  void EndWith(HRESULT result, std::u16string_view why);
  // The queue road's serves and their common end.
  void ServePipe();
  void ServeWake();
  void Continue(Progress progress);
  void Wake();
  void DetachAll();

  kel::win::CriticalSection lock_;
  ComPtr<IKelLoupeEventMgr> eventMgr_;  // under lock_
  ComPtr<IKelLoupeItemRoom> room_;      // under lock_
  ComPtr<IKelLoupeRoomWaiter> waiter_;  // set once by Make
  kel::win::SharedHandle pipe_;  // the thread road's Stop closes it to end a blocking read
  const std::u16string server_;
  const std::u16string pipeName_;
  const kel::Bstr ours_;         // server_, for the items that name none
  std::atomic<bool> stopped_{false};
  std::atomic<bool> queued_{false};  // the queue road; set once, before anything is read
  DWORD thread_ = 0;                 // the queue road's thread; set once by AttachToQueue
  kel::win::UniqueFd wake_;          // the queue road's: room came, or Stop
  kel::win::UniqueHandle roomEvent_;  // the thread road's: room came (auto-reset)
  kel::win::UniqueHandle stopping_;   // the thread road's: Stop (manual-reset)
  // The reading thread only.
  int pipeSource_ = -1;
  int wakeSource_ = -1;
  PipeItemReader reader_;
  std::vector<ComPtr<IKelLoupeLogItem>> items_;   // one read's rebuilt items
  std::deque<ComPtr<IKelLoupeLogItem>> pending_;  // read, not yet handed over
  bool uncounted_ = false;   // the last item handed over is queued, but its count was refused
  bool ending_ = false;      // nothing more is read: pending_ is the rest
  bool endQueued_ = false;   // the end-of-stream item is in pending_ or handed over
};

}  // namespace kel::loupe
