#pragma once
// One connected reader of the data pipe: a bounded queue of messages filled by the publishing side and a
// writer thread that empties it into the reader's connection. While the writer sleeps with nothing queued,
// a message that comes after a quiet spell is written by the publisher itself if the socket takes it at once
// (no wake-up, no thread switch); a faster stream, or a full socket, goes through the queue and the writer,
// so the order stays the publishing order. The publisher
// never waits for the reader: a full queue is the publisher's to decide about (drop the reader, or skip the
// message for it). Skipped
// messages are announced to the reader at the place of the gap: the next message queued carries the count,
// and the writer sends a status message for it first (made on the writer thread, off the publish lock).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <span>
#include <vector>

#include "outside/LogSource/Message.h"
#include "platform/win/PipeConnection.h"

namespace kel::logsource {

class ReaderChannel {
 public:
  // warn gets one line per event worth telling (dropped, skipped messages, cut off at stop); finished runs on
  // the writer thread as it ends; skippedStatus makes the message that tells the reader how many it missed
  // (empty when it cannot, and the reader is then only warned about). All run on the writer thread, except
  // the warning about a cut at stop, which StopBy's caller gives.
  using StatusMaker = std::function<std::vector<BYTE>(std::uint64_t skipped)>;
  ReaderChannel(win::PipeConnection connection, std::size_t depth, std::uint64_t id,
                std::function<void(const std::string&)> warn, std::function<void()> finished,
                StatusMaker skippedStatus);
  ~ReaderChannel();  // ends the writer thread (dropping the reader if still connected) and frees what is queued
  ReaderChannel(const ReaderChannel&) = delete;
  ReaderChannel& operator=(const ReaderChannel&) = delete;

  bool Start();  // false when the thread or its wake descriptor could not be made

  enum class Push { Written, Queued, Full, Ended };
  // Publisher side, one publisher at a time (the caller serialises): writes m to the connection now or
  // queues it, taking one of its references either way; otherwise the reference stays with the caller.
  Push TryPush(Message* m, std::chrono::steady_clock::time_point now);
  // Publisher side: the queue was full; ends the connection and tells why on the writer thread.
  void DropSlowReader();
  // Publisher side: counts a message the reader will not see (the skip policy); the next message queued
  // carries the count.
  void CountSkipped() {
    unannounced_.fetch_add(1, std::memory_order_relaxed);
    skipped_.fetch_add(1, std::memory_order_relaxed);
  }

  // Asks the writer to send what is queued and end.
  void RequestStop();
  // Waits for the writer to end; at the deadline the connection is cut. Joins the thread. A reader cut off
  // with items it never got is warned about once; returns how many (0 when it got everything or was dropped).
  std::uint64_t StopBy(std::chrono::steady_clock::time_point deadline);
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  std::uint64_t Id() const { return id_; }
  std::uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  // A queued message, with the count of messages skipped just before it.
  struct Slot {
    Message* message;
    std::uint64_t skippedBefore;
  };

  void Run();
  void Wake();
  // Publisher side, the writer asleep with nothing queued: writes m if the socket takes it at once.
  bool TryWriteNow(Message* m);
  // Writer side, the queue found empty: whether a message comes within a few microseconds.
  bool LookForMore() const;
  std::size_t Pop(Slot* out, std::size_t max);
  // Writes the batch, each gap's status message ahead of the message after it; the first write error.
  DWORD WriteBatch(std::span<const Slot> batch);
  // The status message for the skips no queued message carries (at the end, when nothing follows them).
  DWORD AnnounceTrailingSkips();

  win::PipeConnection connection_;
  std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next to write to the reader (writer thread)
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next free slot (publisher)
  // Set by the writer once it has written everything it took, before it sleeps; cleared by it before it takes
  // the next batch, and by the publisher that wakes it.
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> skipped_{0};
  // Skipped since the last queued message (publisher side; the writer takes what is left after the stop).
  std::atomic<std::uint64_t> unannounced_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::chrono::steady_clock::time_point lastPush_{};  // publisher side: when the last message came
  // Items of the batch whose write failed that the connection did not take (writer thread; StopBy reads it
  // after the join).
  std::uint64_t unsentOfFailedBatch_ = 0;
  int wakeFd_ = -1;
  std::uint64_t id_;
  std::function<void(const std::string&)> warn_;
  std::function<void()> onFinished_;
  StatusMaker skippedStatus_;
  std::thread thread_;
};

}  // namespace kel::logsource
