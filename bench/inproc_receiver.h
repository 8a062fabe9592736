#pragma once
// The receiving side of bench_inproc_throughput: a private world with the kit's components registered, a
// publisher process started per run, and either a bound monitor with a counting sink or a bare
// SOCK_SEQPACKET reader of the same messages.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/inproc_cpu.h"

namespace kel::bench {

// A temporary folder holding the registry, pipes and error log of this run; the environment points there
// before anything reads it. Removed at the end.
class BenchWorld {
 public:
  BenchWorld();
  ~BenchWorld();
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;
  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path ErrorLog() const { return root_ / "errors.jsonl"; }

 private:
  std::filesystem::path root_;
};

// Calls DllRegisterServer of each kit library found beside this program; false (with a message) on failure.
bool RegisterKitComponents();

enum class Reader { Bare, Monitor };

struct RunOptions {
  Reader reader = Reader::Monitor;
  std::uint64_t items = 0;
  std::uint64_t rate = 0;             // items/s; 0: as fast as the reader keeps up within the window
  bool keepLatencies = false;         // every publish-to-sink latency, for percentiles
  std::uint64_t rssEvery = 0;         // print VmRSS every this many items (0: never)
  int sinks = 1;                      // monitor: sinks advised, each doing the same work; the first counts
};

struct RunResult {
  bool ok = false;
  std::string failure;
  std::uint64_t received = 0;
  std::uint64_t outOfOrder = 0;       // items whose sequence number was not the next one (loss or reordering)
  double seconds = 0;                 // first to last item, at the receiver
  std::uint64_t publisherStalls = 0;  // times the publisher found the window full
  double publisherStalledShare = 0;   // share of the publisher's time spent waiting on the window
  std::vector<std::uint64_t> latenciesNs;
  // From the publisher's first item to its last acknowledgement (its main thread publishes), and from Go to
  // the last item here (the main thread reads, or binds the monitor and pumps).
  CpuSplit publisherCpu;
  CpuSplit receiverCpu;
  double ItemsPerSecond() const { return seconds > 0 ? static_cast<double>(received - 1) / seconds : 0; }
};

// One publisher process, one reader, items items. Call on a thread in a single-threaded apartment.
RunResult RunOnce(const std::string& self, const RunOptions& options);

// VmRSS of this process in kB (0 when unknown).
std::uint64_t ResidentKb();

}  // namespace kel::bench
