#pragma once
// One connected reader of the data pipe: a bounded queue of messages filled by the publishing side and
// emptied into the reader's connection. The publisher writes a message itself when nothing is queued and
// the socket takes it at once (no wake-up, no thread switch); once the socket is full the message is queued
// and the process's service loop (ServiceLoop.h) empties the queue, without blocking, each time the socket
// has room, until nothing is left; then the publisher writes again. So the order stays the publishing
// order, and a reader costs no thread. The publisher never waits for the reader: a full queue is the
// publisher's to decide about (drop the reader, or skip the message for it). Skipped messages are announced
// to the reader at the place of the gap: the next message queued carries the count, and the loop sends a
// status message for it first (made on the loop thread, off the publish lock).
//
// Threads: the publisher side (TryPush, DropSlowReader, CountSkipped) is called under the source's publish
// lock; everything else runs on the loop thread. The queue is single-producer, single-consumer; sleeping_
// says which of the two writes to the connection (see TryPush).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "outside/LogSource/Message.h"
#include "outside/LogSource/ServiceLoop.h"
#include "platform/win/PipeConnection.h"

namespace kel::logsource {

class ReaderChannel {
 public:
  // warn gets one line per event worth telling (dropped, skipped messages, cut off at stop); finished runs
  // once the channel has ended by itself (the reader left, was dropped, or had everything at stop), not after
  // CutOff; skippedStatus makes the message that tells the reader how many it missed (empty when it cannot,
  // and the reader is then only warned about). All run on the loop thread.
  using StatusMaker = std::function<std::vector<BYTE>(std::uint64_t skipped)>;
  ReaderChannel(win::PipeConnection connection, std::size_t depth, std::uint64_t id, ServiceLoop& loop,
                std::function<void(const std::string&)> warn, std::function<void()> finished,
                StatusMaker skippedStatus);
  // Loop thread, or any thread once the channel has ended: frees what is still queued.
  ~ReaderChannel();
  ReaderChannel(const ReaderChannel&) = delete;
  ReaderChannel& operator=(const ReaderChannel&) = delete;

  bool Start();  // loop thread: false when the loop refuses the connection

  enum class Push { Written, Queued, Full, Ended };
  // Publisher side, one publisher at a time (the caller serialises): writes m to the connection now or
  // queues it, taking one of its references either way; otherwise the reference stays with the caller.
  Push TryPush(Message* m);
  // Publisher side: the queue was full; ends the connection, and the loop tells why.
  void DropSlowReader();
  // Publisher side: counts a message the reader will not see (the skip policy); the next message queued
  // carries the count.
  void CountSkipped() {
    unannounced_.fetch_add(1, std::memory_order_relaxed);
    skipped_.fetch_add(1, std::memory_order_relaxed);
  }

  // Loop thread, once no publisher reaches the channel: sends what is queued, then ends.
  void RequestStop();
  // Loop thread: ends the connection now. A reader cut off with items it never got is warned about once;
  // returns how many (0 when it had ended already).
  std::uint64_t CutOff();
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  std::uint64_t Id() const { return id_; }
  std::uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kBatch = 64;  // messages the loop takes from the queue at once
  // A queued message, with the count of messages skipped just before it.
  struct Slot {
    Message* message;
    std::uint64_t skippedBefore;
  };
  // What the loop took from the queue and has not all written yet: each gap's status message ahead of the
  // message after it, or the status alone for the skips nothing follows.
  struct Batch {
    Slot slots[kBatch];
    std::size_t items = 0;
    std::vector<BYTE> status[kBatch];
    win::PipeData data[2 * kBatch];
    std::size_t itemEnds[kBatch];  // how many entries of data go out up to and including each item
    std::size_t count = 0;     // entries of data
    std::size_t next = 0;      // the first not written
    std::uint64_t skipped = 0;
  };

  void OnEvents(std::uint32_t events);
  // Writes what is queued while the socket takes it; sleeps when nothing is left, waits for room otherwise.
  void Drain();
  std::size_t Pop(Slot* out, std::size_t max);
  void FillBatch(std::size_t items);
  void FillTrailingSkips();
  // Writes the rest of the batch; ERROR_NO_DATA when the socket is full before the end.
  DWORD WriteBatch();
  void ReleaseBatch();
  void Finish();
  void WaitForRoom();

  win::PipeConnection connection_;
  ServiceLoop& loop_;
  std::uint64_t watch_ = 0;  // the loop's id of the connection's handler
  std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next to take from the queue (loop)
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next free slot (publisher)
  // Set by the loop once it has written everything it took and watches only for the reader leaving; cleared
  // by it before it takes the next batch, and by the publisher that queues (which then asks the loop for room).
  alignas(64) std::atomic<bool> sleeping_{true};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> skipped_{0};
  // Skipped since the last queued message (publisher side; the loop takes what is left after the stop).
  std::atomic<std::uint64_t> unannounced_{0};
  std::atomic<std::uint64_t> sent_{0};
  bool stopping_ = false;       // loop thread
  bool trailingTaken_ = false;  // loop thread: the skips left at the stop are in a batch
  std::unique_ptr<Batch> batch_;  // loop thread; made once, on the first queued message
  std::uint64_t id_;
  std::function<void(const std::string&)> warn_;
  std::function<void()> onFinished_;
  StatusMaker skippedStatus_;
};

}  // namespace kel::logsource
