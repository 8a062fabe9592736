#pragma once
// One connected reader of the data pipe: a bounded queue of messages filled by the publishing side and a
// writer thread that empties it into the reader's connection. The publisher never waits for the reader: a
// full queue is the publisher's to decide about (drop the reader, or skip the message for it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "LogSource/Message.h"
#include "win/PipeConnection.h"

namespace kel::logsource {

class ReaderChannel {
 public:
  // warn gets one line per event worth telling (dropped, skipped messages); finished runs on the writer
  // thread as it ends. Both must be safe to call from that thread.
  ReaderChannel(win::PipeConnection connection, std::size_t depth, std::uint64_t id,
                std::function<void(const std::string&)> warn, std::function<void()> finished);
  ~ReaderChannel();  // ends the writer thread (dropping the reader if still connected) and frees what is queued
  ReaderChannel(const ReaderChannel&) = delete;
  ReaderChannel& operator=(const ReaderChannel&) = delete;

  bool Start();  // false when the thread or its wake descriptor could not be made

  enum class Push { Queued, Full, Ended };
  // Publisher side, one publisher at a time (the caller serialises): queues m, taking one of its
  // references; otherwise the reference stays with the caller.
  Push TryPush(Message* m);
  // Publisher side: the queue was full; ends the connection and tells why on the writer thread.
  void DropSlowReader();
  // Publisher side: counts a message the reader will not see (the skip policy).
  void CountSkipped() { skipped_.fetch_add(1, std::memory_order_relaxed); }

  // Asks the writer to send what is queued and end.
  void RequestStop();
  // Waits for the writer to end; at the deadline the connection is cut. Joins the thread.
  void StopBy(std::chrono::steady_clock::time_point deadline);
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  std::uint64_t Id() const { return id_; }
  std::uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  void Run();
  void Wake();
  std::size_t Pop(Message** out, std::size_t max);

  win::PipeConnection connection_;
  std::size_t mask_;
  std::unique_ptr<Message*[]> slots_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next to write to the reader (writer thread)
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // next free slot (publisher)
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> skipped_{0};
  std::atomic<std::uint64_t> sent_{0};
  int wakeFd_ = -1;
  std::uint64_t id_;
  std::function<void(const std::string&)> warn_;
  std::function<void()> onFinished_;
  std::thread thread_;
};

}  // namespace kel::logsource
