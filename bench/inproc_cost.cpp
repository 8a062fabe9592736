/*
 * Runs the benchmark at each offered rate with both readers, divides the CPU time and scheduling
 * counts by the items received, and prints a table row per run. Rows of good runs are collected by
 * rate and reader, and after the last round the median of each column is printed. A failed run is
 * reported, left out of the medians and makes the result false, but the remaining runs still take
 * place.
 */
#include "bench/inproc_cost.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "bench/inproc_receiver.h"

namespace kel::bench {
namespace {

// One run's figures, per item received.
struct CostRow {
  double rate = 0;
  double sourceUs = 0;      // the whole publishing process
  double sourceLibUs = 0;   // its threads other than the publishing one (the source library's)
  double sourceRuns = 0;
  double sourceLibRuns = 0;
  double monitorUs = 0;     // the whole receiving process
  double monitorLibUs = 0;  // its threads other than the binding (or reading) one
  double monitorRuns = 0;
  double monitorLibRuns = 0;
  double p50 = 0;
  double p99 = 0;
};

// Sorts the caller's vector in place and picks the nearest rank, converted from ns to us. With 4
// samples and p = 0.50 the index is 0.5 * 3 + 0.5 = 2, the third smallest. No samples give 0.
double Percentile(std::vector<std::uint64_t>* ns, double p) {
  if (ns->empty()) return 0;
  std::sort(ns->begin(), ns->end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(ns->size() - 1) + 0.5);
  return static_cast<double>((*ns)[std::min(index, ns->size() - 1)]) / 1000.0;
}

// received is the divisor and must not be zero, so RunCost passes in successful runs only. For
// 1000 items, 3000000 ns on the main thread and 1000000 ns on the others give 4.00 us in total and
// 1.00 us for the library.
CostRow RowOf(RunResult& r) {
  const double n = static_cast<double>(r.received);
  auto us = [n](std::uint64_t ns) { return static_cast<double>(ns) / 1000.0 / n; };
  auto per = [n](std::uint64_t count) { return static_cast<double>(count) / n; };
  const CpuSplit& s = r.publisherCpu;
  const CpuSplit& m = r.receiverCpu;
  // The values are positional and all of type double, so they must follow the field order of
  // CostRow; the compiler would accept a swapped pair.
  return {r.ItemsPerSecond(),
          us(s.mainNs + s.otherNs), us(s.otherNs), per(s.mainRuns + s.otherRuns), per(s.otherRuns),
          us(m.mainNs + m.otherNs), us(m.otherNs), per(m.mainRuns + m.otherRuns), per(m.otherRuns),
          Percentile(&r.latenciesNs, 0.50), Percentile(&r.latenciesNs, 0.99)};
}

std::string RateName(std::uint64_t rate) { return rate ? std::to_string(rate) + "/s" : "full"; }

// The column widths have to agree with those in PrintHeader.
void PrintRow(const char* reader, const std::string& rate, const CostRow& c) {
  std::printf("| %-7s | %-9s | %9.0f | %7.2f | %7.2f | %6.2f | %6.3f | %7.2f | %7.2f | %6.2f | %6.3f | %7.1f | %7.1f |\n",
              reader, rate.c_str(), c.rate, c.sourceUs, c.sourceLibUs, c.sourceRuns, c.sourceLibRuns, c.monitorUs,
              c.monitorLibUs, c.monitorRuns, c.monitorLibRuns, c.p50, c.p99);
}

void PrintHeader() {
  std::printf("| reader  | offered   | items/s   | src us  | src lib | src sw | lib sw | mon us  | mon lib | mon sw | lib sw | p50 us  | p99 us  |\n");
  std::printf("|---------|-----------|-----------|---------|---------|--------|--------|---------|---------|--------|--------|---------|---------|\n");
}

// Each column is sorted on its own, so the resulting row can mix figures from different runs.
// Three rows give index 1; four give index 2, the upper of the middle pair. rows must not be
// empty.
CostRow Median(std::vector<CostRow> rows) {
  CostRow m;
  auto pick = [&rows](double CostRow::*field) {
    std::vector<double> v;
    for (const CostRow& r : rows) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // A field added to CostRow must be listed here as well, or its median stays 0.
  for (double CostRow::*field : {&CostRow::rate, &CostRow::sourceUs, &CostRow::sourceLibUs, &CostRow::sourceRuns,
                                 &CostRow::sourceLibRuns, &CostRow::monitorUs, &CostRow::monitorLibUs,
                                 &CostRow::monitorRuns, &CostRow::monitorLibRuns, &CostRow::p50, &CostRow::p99})
    m.*field = pick(field);
  return m;
}

}  // namespace

bool RunCost(const std::string& self, const CostOptions& o) {
  std::printf("Cost per item at fixed rates: %d round(s), %.1f s per fixed-rate run, %llu items at full rate, "
              "%d sink(s); load average %s\n",
              o.rounds, o.seconds, static_cast<unsigned long long>(o.fullRateItems), o.sinks, LoadAverage().c_str());
  std::printf("  src: the publishing process (bare: sendmsg per item; monitor: the source library), lib: its threads\n"
              "  other than the publishing one; mon: the receiving process (bare: recv per item; monitor: binding\n"
              "  thread, lib: the monitor's own threads); us: CPU us per item; sw: times scheduled per item\n");
  std::map<std::pair<std::uint64_t, int>, std::vector<CostRow>> rows;
  bool ok = true;
  for (int round = 0; round < o.rounds; ++round) {
    std::printf("Round %d (load average %s):\n", round + 1, LoadAverage().c_str());
    PrintHeader();
    for (std::uint64_t rate : o.rates) {
      // At 3 s, a rate of 100 gives 300 items, while a rate of 10 would give 30 and is raised to
      // 200 so that the percentiles have enough samples.
      const std::uint64_t items =
          rate ? std::max<std::uint64_t>(200, static_cast<std::uint64_t>(o.seconds * static_cast<double>(rate)))
               : o.fullRateItems;
      for (int turn = 0; turn < 2; ++turn) {
        // In even rounds turn 0 is the bare reader, in odd rounds the monitor, so neither always
        // gets the earlier slot.
        const bool bare = (turn == 0) == (round % 2 == 0);
        RunResult r = RunOnce(self, {.reader = bare ? Reader::Bare : Reader::Monitor, .items = items, .rate = rate,
                                     .keepLatencies = true, .sinks = o.sinks});
        // A run that received everything still fails here if the order was wrong. Skipping to the
        // next turn also keeps RowOf from dividing by a count of zero.
        if (!r.ok || r.outOfOrder != 0) {
          std::printf("| %-7s | %-9s | FAILED: %s (out of order: %llu)\n", bare ? "bare" : "monitor",
                      RateName(rate).c_str(), r.ok ? "items lost or reordered" : r.failure.c_str(),
                      static_cast<unsigned long long>(r.outOfOrder));
          ok = false;
          continue;
        }
        CostRow c = RowOf(r);
        PrintRow(bare ? "bare" : "monitor", RateName(rate), c);
        rows[{rate, bare ? 0 : 1}].push_back(c);
      }
    }
  }
  std::printf("Medians of %d round(s) (load average now %s):\n", o.rounds, LoadAverage().c_str());
  PrintHeader();
  for (std::uint64_t rate : o.rates) {
    for (int reader = 0; reader < 2; ++reader) {
      auto it = rows.find({rate, reader});
      // find is used because indexing would create an empty vector for a pair whose runs all
      // failed, and Median cannot take one.
      if (it != rows.end()) PrintRow(reader ? "monitor" : "bare", RateName(rate), Median(it->second));
    }
  }
  return ok;
}

}  // namespace kel::bench
