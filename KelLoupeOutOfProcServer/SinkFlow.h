#pragma once
// How far a client may fall behind. Items go to a sink as one-way calls (their results are ignored), so a
// client that stops reading cannot hold up the main thread or the other clients; instead each bound sink
// has at most kMaxInFlight items sent and not yet confirmed. A confirmation is a round trip of
// OnGetClientID made by the flow's own thread after every kConfirmEvery items: its answer proves that the
// client has handled everything sent before it, but for the items still in the main thread's pending batch
// (the bus layer sends one-way calls in batches of at most 64: platform/bus/README.md), so a client has at
// most kMaxInFlight plus one batch of items on their way. Past the bound, items for that client are skipped
// and counted, and the first item sent after the gap is preceded by a status item "Skipped N items". A
// skipped item that itself says "Skipped M items" (the source skipped for the server) counts as the M items it
// stands for, so the one status the client is told covers the whole gap it sees.
//
// Threads: Admit and Sent run on the server's main thread only; the flow's thread makes the confirming calls.
// They share the sent and confirmed counts and the flags, all atomic. The thread holds the flow (a shared
// pointer) until it ends, so Stop never waits for a call that a stopped client leaves hanging.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/win/SharedHandle.h"
#include "platform/win/UniqueHandle.h"

namespace kel::loupe {

class SinkFlow : public std::enable_shared_from_this<SinkFlow> {
 public:
  static constexpr std::uint64_t kMaxInFlight = 4096;
  static constexpr std::uint64_t kConfirmEvery = 256;

  // Starts the flow's thread for sink, which the record for server and source bound. notify is posted
  // (message notifyMessage, both parameters 0) when the client has gone. Null when no thread can be made.
  static std::shared_ptr<SinkFlow> Start(ComPtr<IDispatch> sink, std::u16string server, std::u16string source,
                                         HWND notify, UINT notifyMessage);
  SinkFlow(ComPtr<IDispatch> sink, std::u16string server, std::u16string source, HWND notify, UINT notifyMessage);
  ~SinkFlow();
  SinkFlow(const SinkFlow&) = delete;
  SinkFlow& operator=(const SinkFlow&) = delete;

  struct Admission {
    bool send;            // false: skip this item for this client
    std::uint64_t gap;    // when sending: items skipped since the last one sent (0: none)
    bool episodeStarts;   // when skipping: the first skip since items last went out
  };
  // Main thread, before an item goes to this sink; standsFor is what it counts as when skipped.
  Admission Admit(std::uint64_t standsFor = 1);
  // Whether the next item would be skipped (it may not be: a confirmation can come meanwhile).
  bool Full() const { return Unconfirmed() >= kMaxInFlight; }
  // Main thread: n items the client should have had before the next one, skipped elsewhere.
  void Skip(std::uint64_t n) { skipped_ += n; }
  // Main thread, after a call into the sink: counts it, and a failure that says the client has gone.
  void Sent(HRESULT callResult);
  // Items sent and not yet confirmed.
  std::uint64_t Unconfirmed() const { return sent_.load() - confirmed_.load(); }
  // Whether the client's connection is gone (its calls fail with RPC_E_DISCONNECTED).
  bool Gone() const { return gone_.load(); }
  IDispatch* Sink() const { return sink_.get(); }
  // Main thread: ends the flow's thread without waiting for it.
  void Stop();
  // Waits at most ms for the thread to end (at the server's end).
  void Join(DWORD ms);

 private:
  static unsigned WINAPI ThreadStart(void* param);
  void Run();
  void RequestConfirmation();

  const ComPtr<IDispatch> sink_;
  const std::u16string server_;
  const std::u16string source_;
  const HWND notify_;
  const UINT notifyMessage_;
  std::uint64_t skipped_ = 0;             // main thread only
  std::atomic<std::uint64_t> sent_{0};     // written by the main thread
  std::atomic<std::uint64_t> confirmed_{0};  // written by the flow's thread
  std::atomic<bool> confirming_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> stopping_{false};
  kel::win::SharedHandle wake_;  // auto-reset
  kel::win::UniqueHandle thread_;
};

}  // namespace kel::loupe
