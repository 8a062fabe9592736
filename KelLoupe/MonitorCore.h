#pragma once
// What the monitor shares with its reader and delivery threads, or with the binding thread's reader: the
// input, the item queue with its lock, the semaphore and events, and the hidden window's handle.
//
// Two roads from the pipe to the sinks. A live monitor of a local pipe reads it on the binding thread
// (BindingThreadReader.h): no thread of its own. Playback, recording and a pipe on another computer (read
// out of a stream, which only a blocking read can follow) keep a reader thread, and a delivery thread for
// what is queued at the stop.
//
// Why it is a separate, shared object: a thread that outlasts a bounded stop wait must never touch the
// monitor after it is gone. Each thread holds its own reference to the core, so the worst a late thread can
// do is finish against the core: a send to the destroyed window fails at once, and the thread then drops
// what is still queued and ends.
#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "common/KelErrorContext.h"
#include "interfaces/KelLoupeLogItem.h"
#include "KelLoupe/BindingThreadReader.h"
#include "KelLoupe/DeliveryWake.h"
#include "KelLoupe/MonitorName.h"
#include "platform/win/CriticalSection.h"
#include "platform/win/SharedHandle.h"
#include "platform/win/UniqueHandle.h"
#include "protocol/PipeItemReader.h"

namespace kel::loupe {

class MonitorCore {
 public:
  MonitorCore(std::u16string server, std::u16string source, MonitorOptions options);

  // Opens the data pipe, or the playback file. Method form: raises "Open pipe" with "Pipe Name".
  HRESULT InitializePipe();
  // On the window's thread, after SetWindow: attaches the binding thread's reader; or, for the other
  // roads, creates the semaphore and the events, attaches the delivery wake and starts the delivery thread
  // and the reader.
  void Start(const KelErrorContext& ctx);
  enum class Queued { Deliver, Drop };
  // Ends the reading: both threads within bounded waits, or the binding thread's reader. Deliver on the
  // window's own thread, which then delivers what is queued (handling the delivery thread's sends while it
  // waits); Drop elsewhere, where nothing could deliver them. Whatever is still queued afterwards is let go.
  void Stop(Queued queued);

  void SetWindow(HWND window) { window_.store(window); }
  // The window's handler leaves items behind (a batch is bounded): the loop comes back for them.
  void WakeIfQueued();

  // The front item if its semaphore unit can be taken at once (null otherwise): the handler delivers what is
  // already announced in the same message, so the bound on announced items still holds. The window's thread
  // only.
  ComPtr<IKelLoupeLogItem> TakeAnnounced();
  // After an item was delivered: the playback count and flow control.
  void ItemDelivered();
  // Delivered items whose reference the monitor still holds: the reader lets them go on its own thread with
  // its next item, so their memory is freed where it was allocated and the two threads do not contend for
  // the allocator. *delivered is left empty (or, when memory is short, for the caller to release).
  void Retire(std::vector<ComPtr<IKelLoupeLogItem>>* delivered);

  // The binding thread's reader, on the window's thread: one read of what waits in the pipe, queued for the
  // handler; an end of the stream queues its status item after it. Returns whether the stream ended.
  bool ServeLive(PipeItemReader* reader, HANDLE pipe, std::vector<ComPtr<IKelLoupeLogItem>>* items);
  // The same reader could not go on watching the pipe: the stream ends with hr as a read failure.
  void EndLive(HRESULT hr);

  const std::u16string& Server() const { return server_; }
  const std::u16string& Source() const { return source_; }
  CRITICAL_SECTION& Lock() { return lock_; }

 private:
  static unsigned WINAPI ThreadStart(void* start);
  HRESULT RunPipeThread();
  // The reader's run in its error frame, to its end.
  HRESULT ReadUntilTheEnd();
  // Queues the status item that tells the clients why the reader ended (its result as a parameter).
  void AnnounceEnd(HRESULT hr);
  // The live reader thread: blocking batched reads of the data pipe.
  HRESULT ReadLive(const KelErrorContext& ctx);
  // Announces what one read rebuilt, then raises its end if it had one. Returns whether the source ended
  // the stream itself.
  bool TakeRead(const KelErrorContext& ctx, const PipeItemReader::Outcome& read,
                std::vector<ComPtr<IKelLoupeLogItem>>* items);
  // Live mode: announces what one read rebuilt, in order, as much at a time as the bound on announced items
  // leaves room for, waiting for delivery in between; *rebuilt is left empty.
  void AnnounceRebuilt(const KelErrorContext& ctx, std::vector<ComPtr<IKelLoupeLogItem>>* rebuilt);
  // Live mode: how many more items may be announced, once there is room for one; 0 when the stop let go a
  // reader that waited for the client to take items.
  std::size_t WaitForRoom();
  // Queues the items (moved from) and announces them to the window's thread: one semaphore release for all
  // (none on the binding thread's road, where that thread takes them itself).
  void Announce(const KelErrorContext& ctx, std::span<ComPtr<IKelLoupeLogItem>> items);
  // Raises the reader's end: "Open Pipe" with the read's error, or with ERROR_OPERATION_ABORTED once the stop
  // has begun.
  [[noreturn]] void ThrowReadFailed(const KelErrorContext& ctx, DWORD error);
  HRESULT RunEventThread();
  HRESULT ProcessLogItemQueue();
  void DropQueue();
  void CreateRecordFile(const KelErrorContext& ctx, const std::u16string& name, std::u16string_view description,
                        std::u16string_view property, kel::win::UniqueHandle* file, struct TimeOfDay* start);

  const std::u16string server_;
  const std::u16string source_;
  MonitorOptions options_;

  kel::win::CriticalSection lock_;  // the queue and the queued-item count
  std::deque<ComPtr<IKelLoupeLogItem>> queue_;
  std::vector<ComPtr<IKelLoupeLogItem>> retired_;  // delivered, for the reader to release
  LONG queuedCount_ = 0;
  // Semaphore units the window's thread took ahead, one for each of the queue's front items it has yet to
  // take; that thread only.
  LONG unitsInHand_ = 0;
  std::atomic<std::size_t> queueLength_{0};  // read without the lock by the stopping delivery thread
  std::atomic<bool> readerWaiting_{false};   // live mode: the reader waits for delivery to take items
  std::atomic<bool> stopping_{false};        // the stop has begun
  // What the reader was doing: why it ended, when it ends. The reader's thread only (the binding thread's,
  // on its road).
  enum class ReaderStage { Reading, Rebuilding, CreatingRecordFile, WritingRecordFile };
  ReaderStage stage_ = ReaderStage::Reading;
  HRESULT endResult_ = E_FAIL;  // what the reader's last raise carried

  // Read by the reader and delivery threads while a stop may close them (a thread can outlast its wait).
  std::atomic<HWND> window_{nullptr};
  kel::win::SharedHandle input_;
  kel::win::SharedHandle flowEvent_;
  kel::win::SharedHandle itemSemaphore_;
  kel::win::SharedHandle stopEvent_;
  kel::win::UniqueHandle readerThread_;
  kel::win::UniqueHandle deliveryThread_;
  std::shared_ptr<DeliveryWake> wake_;  // set on the window's thread before the threads start
  // The binding thread's road: set by Start on the window's thread, before anything reads it, and kept to
  // the end (Stop only tells it to stop), so any thread may read it without a lock.
  std::shared_ptr<BindingThreadReader> direct_;

  std::weak_ptr<MonitorCore> self_;
  friend std::shared_ptr<MonitorCore> MakeMonitorCore(std::u16string, std::u16string, MonitorOptions);
};

std::shared_ptr<MonitorCore> MakeMonitorCore(std::u16string server, std::u16string source, MonitorOptions options);

}  // namespace kel::loupe
