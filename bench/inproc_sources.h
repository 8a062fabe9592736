#pragma once
// bench_inproc_throughput --sources N: many sources and their monitors in one process. N log sources and N
// monitors bound to them (one sink each, on this thread), and a thread publishing to the sources in turn at
// a fixed total rate (or as fast as the monitors take them, windowed); against one source and one monitor at the same total rate, alternating which goes
// first. Per run: the threads of the process, and CPU per item split between the source library's thread,
// the publishing thread, the binding thread and the monitors' own threads. Several rounds, then the medians.
#include <cstdint>
#include <vector>

namespace kel::bench {

struct SourcesOptions {
  int sources = 64;
  int rounds = 3;
  double seconds = 3;  // per run
  std::vector<std::uint64_t> rates = {1000, 10000, 0};  // items/s in all; 0: full rate
  std::uint64_t fullRateItems = 500000;
};

// Needs the kit registered and an STA on this thread. False when a run failed.
bool RunSources(const SourcesOptions& options);

}  // namespace kel::bench
