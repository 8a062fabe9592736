#pragma once
// bench_inproc_throughput --cost: what monitoring costs at the rates applications run at. Per offered rate,
// the monitor and a bare SOCK_SEQPACKET reader in turn (alternating which goes first), each against its own
// publisher process: CPU per item of the publishing process (its library threads apart) and of the receiving
// process (its monitor threads apart), times threads were scheduled per item, and latency percentiles.
// Several rounds, then the medians.
#include <cstdint>
#include <string>
#include <vector>

namespace kel::bench {

struct CostOptions {
  int rounds = 3;
  double seconds = 3;                 // per fixed-rate run
  std::uint64_t fullRateItems = 500000;
  std::vector<std::uint64_t> rates = {100, 1000, 10000, 100000, 0};  // 0: full rate
  int sinks = 1;
};

// Needs the kit registered and an STA on this thread. False when a run failed.
bool RunCost(const std::string& self, const CostOptions& options);

}  // namespace kel::bench
