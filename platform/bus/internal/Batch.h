#pragma once
// Inside the bus layer: one-way calls to the same peer travel together.
//
// A one-way call (an event invoked without a result) to a peer's unique name is not sent at once: it joins its
// connection's pending batch for that peer, and the batch leaves as one bus message, org.kel.Batch.Calls at
// /org/kel, whose one argument (ay) holds the calls one after another. The daemon then routes, and the peer
// reads, one message for many calls, and the sender writes each call's values into the batch with a memory
// copy instead of sd-bus's checks value by value. The pending batches of a connection are sent, in the order
// they were started:
//   - when one of them holds kMaxBatchCalls calls or kMaxBatchBytes bytes;
//   - before any other message leaves the connection, so nothing overtakes an earlier one-way call (a
//     two-way call, a Release, a reply);
//   - when the connection's thread is about to wait (kel::win::RunIdleHook), so a lone call leaves at once;
//     unless batches left that connection less than kMinBatchGap ago: then the flusher sends them once the
//     gap has passed, so calls that keep coming faster than that gather instead of leaving one per message;
//   - at the latest kMaxBatchDelay after the first of them, from a flusher thread, for a thread that goes on
//     working without waiting or sending anything else.
// One-way calls to different peers may therefore reach them in another order than they were made.
//
// A call in the batch: its object path, interface, member and signature, then its values in the order of the
// signature, each in this machine's byte order (a session bus never leaves the machine): fixed-size values as
// they are in memory (a boolean as a 32-bit int), a string as its 32-bit length, its bytes and a NUL, an
// array of a fixed-size type as its 32-bit byte count and the bytes, any other array as the 32-bit byte count
// of its elements and the elements, a variant as its contents' signature (a string) and the value, a struct
// or dict entry as its fields. Each call starts with its own 32-bit byte count.
//
// The receiving connection turns each call back into an sd-bus method call with the batch's sender, wanting
// no reply (sd-bus checks every value again as it is appended), and queues them in order where the separate
// calls would have gone: each is dispatched like one that came on its own (the same access check,
// CallerConnection, re-entrancy). A batch that cannot be read is dropped from the first call that cannot.
//
// Thread safety: a connection's CallBatches is used under that connection's busLock_ only.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bus/internal/Connection.h"
#include "platform/bus/internal/WireOut.h"

namespace kel::bus {

inline constexpr char kBatchInterface[] = "org.kel.Batch";
inline constexpr char kBatchMember[] = "Calls";
inline constexpr std::size_t kMaxBatchCalls = 64;
inline constexpr std::size_t kMaxBatchBytes = 64 * 1024;
inline constexpr std::chrono::microseconds kMaxBatchDelay{1000};
inline constexpr std::chrono::microseconds kMinBatchGap{250};

// One call's values as a batch holds them, and the signature they make. Written before the connection's lock
// is taken: writing runs the objects' own code (an object passed by value persists itself) and may send other
// messages (a forwarded reference's Share), which send the pending batches before them.
class BatchEntry final : public WireOut {
 public:
  BatchEntry();
  int Basic(char type, const void* value) override;
  int FixedArray(char type, const void* data, std::size_t size) override;
  int Open(char type, const char* contents) override;
  int Close() override;

  bool Complete() const { return open_.empty(); }
  const std::string& Signature() const { return signature_; }
  const std::string& Values() const { return values_; }

 private:
  // Only what is written outside any container adds to the call's signature.
  void Typed(std::string_view type);

  std::string values_;
  std::string signature_;
  std::vector<std::pair<char, std::size_t>> open_;  // containers open: type, where their values start
};

class CallBatches {
 public:
  using Clock = std::chrono::steady_clock;

  // A one-way call to destination (a unique name) with the values of entry. *full: its batch has reached a
  // bound and should be sent. A negative errno when the call cannot be added; then nothing of it is kept.
  int Add(const std::string& destination, const std::string& path, const std::string& interface, const char* member,
          const BatchEntry& entry, bool* full);
  // Sends every pending batch, oldest first; the first failure's negative errno (the rest are still tried).
  int Send(sd_bus* bus);
  bool Empty() const { return pending_.empty(); }
  // When the first call of the pending batches was added.
  Clock::time_point Since() const { return since_; }

 private:
  struct Pending {
    std::string destination;
    std::string bytes;
    std::size_t calls = 0;
  };
  int SendEach(sd_bus* bus);
  int SendTogether(sd_bus* bus);

  static constexpr std::uint32_t kFirstSerial = 0x80000000u;
  static constexpr std::size_t kMaxSpare = 64;
  std::vector<Pending> pending_;
  std::vector<std::string> spare_;  // emptied batches' bytes, their room kept
  std::uint32_t serial_ = kFirstSerial;
  Clock::time_point since_{};
};

// Whether m is a batch of calls (the interface and member above, at the object root).
bool IsBatch(sd_bus_message* m);
// Turns batch (received on bus) into the one-way calls it carries, handing each to take in order. A negative
// errno at the first call that cannot be read; those before it have been handed over.
int SplitBatch(sd_bus* bus, sd_bus_message* batch, const std::function<void(Message)>& take);

// Has the flusher thread call connection->SendStaleBatches() once `when` has come (unless it has gone by
// then); false when it cannot (no timer to be had), and the caller sends them now.
bool SendBatchesBy(const std::shared_ptr<Connection>& connection, CallBatches::Clock::time_point when);
// The connection sent its batches itself: the flusher need not come for it.
void BatchesSent(const Connection* connection);

}  // namespace kel::bus
