// The in-process monitor end to end: 300-byte items published by another process built on the source
// library, received by a sink of a bound monitor on this thread, beside a bare SOCK_SEQPACKET reader of the
// same messages in the same run. Both are windowed: never more than 1000 items outstanding.
//
//   bench_inproc_throughput                    throughput (1,000,000 items), latency at 10,000 items/s, RSS
//   bench_inproc_throughput --items N          throughput over N items (0: skip)
//   bench_inproc_throughput --rate R [--latency-items M]   latency run at R items/s over M items (0: skip)
//   bench_inproc_throughput --soak N           N items through the monitor, RSS every million
//   bench_inproc_throughput --breakdown        what each stage of the monitor's path costs, in this process
//   bench_inproc_throughput --cost [--rounds N] [--seconds S] [--rates R1,R2,...]   CPU, wake-ups and latency
//                                              per item at 100 to 100,000 items/s and full rate (0), beside bare
//   --sinks K                                  the monitor's runs advise K sinks (each item reaches all of them)
//   bench_inproc_throughput --threads N        the threads N more bound live monitors add to this process
//   bench_inproc_throughput --sources N [--rounds N] [--seconds S] [--rates R1,R2,...]   N sources and N
//                                              monitors in this process against one of each at the same total
//                                              rate (1,000 and 10,000 items/s, full rate): threads, CPU per
//                                              item by thread
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/com/Apartment.h"
#include "bench/inproc_breakdown.h"
#include "bench/inproc_cost.h"
#include "bench/inproc_protocol.h"
#include "bench/inproc_publisher.h"
#include "bench/inproc_receiver.h"
#include "bench/inproc_threads.h"
#include "bench/inproc_sources.h"

namespace {

using namespace kel::bench;

struct Options {
  std::uint64_t items = 1000000;
  std::uint64_t rate = 10000;
  std::uint64_t latencyItems = 100000;
  std::uint64_t soak = 0;
  bool breakdown = false;
  bool cost = false;
  int threads = 0;  // monitors to count threads for; 0: not this mode
  CostOptions costOptions;
  bool sources = false;
  SourcesOptions sourcesOptions;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  bool explicitRates = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::uint64_t* out) {
      if (i + 1 >= argc) return false;
      *out = std::stoull(argv[++i]);
      return true;
    };
    std::uint64_t number = 0;
    auto rates = [&] {
      if (i + 1 >= argc) return false;
      o->costOptions.rates.clear();
      explicitRates = true;
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = std::min(list.find(',', at), list.size());
        o->costOptions.rates.push_back(std::stoull(list.substr(at, end - at)));
        at = end + 1;
      }
      return true;
    };
    if (a == "--items" ? value(&o->items)
        : a == "--rate" ? value(&o->rate) && o->rate > 0
        : a == "--latency-items" ? value(&o->latencyItems)
        : a == "--soak" ? value(&o->soak) && o->soak > 0
        : a == "--breakdown" ? (o->breakdown = true)
        : a == "--cost" ? (o->cost = true)
        : a == "--rounds" ? value(&number) && (o->costOptions.rounds = static_cast<int>(number)) > 0
        : a == "--seconds" ? value(&number) && (o->costOptions.seconds = static_cast<double>(number)) > 0
        : a == "--rates" ? rates()
        : a == "--sinks" ? value(&number) && (o->costOptions.sinks = static_cast<int>(number)) > 0
        : a == "--threads" ? value(&number) && (o->threads = static_cast<int>(number)) > 0
        : a == "--sources" ? value(&number) && (o->sourcesOptions.sources = static_cast<int>(number)) > 0 &&
                                 (o->sources = true)
        : false)
      continue;
    std::fprintf(stderr,
                 "usage: %s [--items N] [--rate R] [--latency-items M] [--sinks K] | --soak N | --breakdown\n"
                 "       %s --cost [--rounds N] [--seconds S] [--rates R1,R2,...] [--sinks K] | --threads N\n"
                 "       %s --sources N [--rounds N] [--seconds S] [--rates R1,R2,...]\n",
                 argv[0], argv[0], argv[0]);
    return false;
  }
  // --rounds, --seconds and --rates are shared by the two modes that take them.
  if (o->sources) {
    o->sourcesOptions.rounds = o->costOptions.rounds;
    o->sourcesOptions.seconds = o->costOptions.seconds;
    if (explicitRates) o->sourcesOptions.rates = o->costOptions.rates;
  }
  return true;
}

std::string Grouped(double value) {
  std::string digits = std::to_string(static_cast<unsigned long long>(value + 0.5));
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

double Percentile(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(index, sorted.size() - 1)]) / 1000.0;
}

bool Check(const char* what, const RunResult& r) {
  if (r.ok && r.outOfOrder == 0) return true;
  std::printf("  %s: FAILED: %s (out of order: %llu)\n", what, r.ok ? "items lost or reordered" : r.failure.c_str(),
              static_cast<unsigned long long>(r.outOfOrder));
  return false;
}

void PrintThroughput(const char* what, const RunResult& r) {
  std::printf("  %-34s %s items/s  (%s items in %.2f s; publisher waited on the window %s times, %.0f%% of its time)\n",
              what, Grouped(r.ItemsPerSecond()).c_str(), Grouped(static_cast<double>(r.received)).c_str(), r.seconds,
              Grouped(static_cast<double>(r.publisherStalls)).c_str(), 100.0 * r.publisherStalledShare);
}

void PrintLatency(const char* what, RunResult& r) {
  std::sort(r.latenciesNs.begin(), r.latenciesNs.end());
  std::printf("  %-34s p50 %7.1f us   p99 %7.1f us   p99.9 %7.1f us   max %8.1f us\n", what,
              Percentile(r.latenciesNs, 0.50), Percentile(r.latenciesNs, 0.99), Percentile(r.latenciesNs, 0.999),
              r.latenciesNs.empty() ? 0.0 : static_cast<double>(r.latenciesNs.back()) / 1000.0);
}

// "N records" and the descriptions they carry, counted: the monitor logs the end of each run's pipe when it
// is released ("Open Pipe"); anything else is news.
std::string ErrorLogSummary(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::map<std::string, int> seen;
  std::size_t records = 0;
  for (std::string line; std::getline(in, line); ++records) {
    const std::string key = "\"description\":\"";
    std::size_t at = line.find(key);
    std::string text = "?";
    if (at != std::string::npos) {
      at += key.size();
      text = line.substr(at, line.find('"', at) - at);
    }
    ++seen[text];
  }
  std::string out = std::to_string(records) + " records";
  for (const auto& [text, n] : seen) out += "; \"" + text + "\" x" + std::to_string(n);
  return out;
}

int RunReceiver(const Options& o) {
  BenchWorld world;  // before anything reads the environment
  if (!RegisterKitComponents()) return 1;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool ok = true;

  if (o.breakdown || o.cost || o.threads || o.sources) {
    ok = o.breakdown ? RunBreakdown()
         : o.cost    ? RunCost(self, o.costOptions)
         : o.threads ? RunThreadCount(o.threads)
                     : RunSources(o.sourcesOptions);
    CoUninitialize();
    return ok ? 0 : 1;
  }

  const std::uint64_t rssStart = ResidentKb();
  if (o.soak) {
    std::printf("Soak: %s items through the monitor, windowed (at most %llu outstanding)\n",
                Grouped(static_cast<double>(o.soak)).c_str(), static_cast<unsigned long long>(kWindow));
    std::printf("  %11s items  RSS %6llu kB\n", "0", static_cast<unsigned long long>(rssStart));
    RunResult r = RunOnce(self, {.reader = Reader::Monitor, .items = o.soak, .rssEvery = 1000000});
    ok = Check("soak", r);
    if (ok) PrintThroughput("monitor, OnReceiveLogItem", r);
  } else {
    std::printf("In-process monitor, %zu-byte items from another process, at most %llu outstanding\n", kItemBytes,
                static_cast<unsigned long long>(kWindow));
    if (o.items) {
      std::printf("Throughput over %s items:\n", Grouped(static_cast<double>(o.items)).c_str());
      RunResult bare = RunOnce(self, {.reader = Reader::Bare, .items = o.items});
      RunResult monitor = RunOnce(self, {.reader = Reader::Monitor, .items = o.items, .sinks = o.costOptions.sinks});
      bool bareOk = Check("bare", bare), monitorOk = Check("monitor", monitor);
      ok = ok && bareOk && monitorOk;
      if (bareOk) PrintThroughput("bare SOCK_SEQPACKET, recv per item", bare);
      if (monitorOk) PrintThroughput("monitor, OnReceiveLogItem", monitor);
      if (bareOk && monitorOk) {
        std::printf("  %-34s %.1f%% of the bare reader's rate (target: at least 60%%)\n", "ratio",
                    100.0 * monitor.ItemsPerSecond() / bare.ItemsPerSecond());
      }
    }
    if (o.latencyItems) {
      std::printf("Latency from publish to receipt at %s items/s over %s items:\n",
                  Grouped(static_cast<double>(o.rate)).c_str(), Grouped(static_cast<double>(o.latencyItems)).c_str());
      RunResult bare = RunOnce(self, {.reader = Reader::Bare, .items = o.latencyItems, .rate = o.rate,
                                      .keepLatencies = true});
      RunResult monitor = RunOnce(self, {.reader = Reader::Monitor, .items = o.latencyItems, .rate = o.rate,
                                         .keepLatencies = true, .sinks = o.costOptions.sinks});
      bool bareOk = Check("bare", bare), monitorOk = Check("monitor", monitor);
      ok = ok && bareOk && monitorOk;
      if (bareOk) PrintLatency("bare SOCK_SEQPACKET, recv", bare);
      if (monitorOk) {
        PrintLatency("monitor, OnReceiveLogItem", monitor);
        std::printf("  %-34s %s items/s achieved\n", "monitor rate", Grouped(monitor.ItemsPerSecond()).c_str());
      }
    }
  }
  std::printf("RSS of the receiving process: start %llu kB, end %llu kB\n", static_cast<unsigned long long>(rssStart),
              static_cast<unsigned long long>(ResidentKb()));
  std::printf("Error log: %s\n", ErrorLogSummary(world.ErrorLog()).c_str());
  CoUninitialize();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--publisher") == 0) return RunPublisher(std::vector<std::string>(argv + 1, argv + argc));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines of a long soak show as they come
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 2;
  return RunReceiver(o);
}
