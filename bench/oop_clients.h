#pragma once
// What bench_oop_server's runs share: the clients of the shared server (each a thread of its own with its own
// bus connection, like any other process's client, counting what its sink receives), the item they are sent,
// and where the server and the daemon run.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeOutOfProcServer.h"

namespace kel::bench {

using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC in nanoseconds: what items carry as their publish time.
std::int64_t NowNs();

// A client's sink: counts items and status items and, when measuring, reads the publish time an item carries
// in its FunctionName.
class CountingSink final : public kel::loupe::KelLoupeEventSink<CountingSink, DIID__IKelLoupeOutOfProcServerEvents> {
 public:
  std::atomic<long> items{0};
  std::atomic<long> statusItems{0};
  std::atomic<LONG> claim{0};
  bool measure = false;  // set before the client connects

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override;
  // Takes the latencies (us) recorded since the last call.
  std::vector<double> TakeLatencies();

 private:
  std::mutex lock_;                  // latencies_: the client's thread adds, the benchmark's takes
  std::vector<double> latenciesUs_;
};

// Client threads for one run, each bound to the source Bench: connected in turn (so each knows the id it
// claims), ended and joined when the object goes.
class Clients {
 public:
  Clients(int count, bool measure);
  ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // Every client's sink, valid until the object goes.
  const std::vector<CountingSink*>& Sinks() const { return sinks_; }

 private:
  std::vector<CountingSink*> sinks_;
  std::atomic<int> connected_{0};
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// An item of about 300 bytes persisted, from the source Bench.
ComPtr<IKelLoupeLogItem> BenchItem();

// The process id of the connection that owns bus name on this process's session bus (0 when none): the
// daemon's own for org.freedesktop.DBus.
pid_t BusNamePid(const char* name);
constexpr const char* kServerBusName = "org.kel.Server.KelLoupe_KelLoupeOutOfProcServer";

// The resident memory of a process in kB, -1 when it cannot be read.
long RssKb(pid_t pid);

}  // namespace kel::bench
