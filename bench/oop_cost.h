#pragma once
// bench_oop_server --cost: what sharing costs at the rates people run. Per number of clients and offered rate,
// the shared server and bare sd-bus signals (one sender, as many receivers as the server has clients) in turn,
// alternating which goes first: CPU per item of the sender (the whole server process; the bare sender's
// thread), the daemon's CPU per copy it routed, the share of the items each client received, and the
// publish-to-sink latency. Several rounds, then the medians.
#include <string>
#include <vector>

namespace kel::logsource {
class LogSource;
}

namespace kel::bench {

struct OopCostOptions {
  int rounds = 1;
  double seconds = 2;  // per run
  std::vector<long> rates = {1000, 10000, 50000};
  std::vector<int> clients = {1, 4, 16, 32};
};

// Needs the server registered on this process's private bus and source serving "Bench". False when a run
// delivered nothing.
bool RunOopCost(kel::logsource::LogSource& source, const OopCostOptions& options);

}  // namespace kel::bench
