/*
 * Offers a paced stream of time-stamped items to several receivers by two paths, the shared server
 * and plain bus signals, and reduces each run to one Run of rates, CPU shares, delivery and
 * latency. RunOopCost picks the combinations; ThroughServer and BareSignals do the runs and share
 * Pace, AwaitCounts and Percentile so that their rows compare. Both take their baselines before
 * the first item, publish, wait for the counts to settle and then work out differences. The
 * receiver counts decide when a run is over, so they are atomics polled from the publishing
 * thread.
 */
#include "bench/oop_cost.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <tuple>

#include "bench/inproc_cpu.h"
#include "bench/oop_clients.h"
#include "outside/LogSource/LogSource.h"
#include "platform/com/Bstr.h"
#include "platform/win/Text.h"

namespace kel::bench {
namespace {

struct Run {
  double sentPerClient = 0;   // items received per second by each client, on average
  double senderUs = 0;        // per item offered: the server process, or the bare sender's thread
  double daemonUs = 0;        // per copy received
  double deliveredMin = 0;    // the least any client received, of what was offered
  double deliveredMean = 0;
  // Summed over the clients; stays 0 for bare signals, which have no such reports.
  long skipReports = 0;
  double p50 = 0, p99 = 0;    // us, publish to the sink (or to the receiver's handler)
};

// Sorts the caller's vector in place and takes the element at p times the size, rounded down: for
// 150 values and p = 0.99 that is 148.5, so index 148. The clamp keeps p = 1 inside the vector.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Sleeps until the i-th of `rate` items a second after start is due; a publisher behind its pace goes on at once.
void Pace(const timespec& start, long i, long rate) {
  // Each due time is worked out from the start, not from the previous item, so rounding and late
  // wake-ups don't add up. At 50000/s item 3 is due 60000 ns in; with tv_nsec at 999980000 the sum
  // is 1000040000, which carries into one second and 40000 ns. rate must not be 0.
  const long long ns = start.tv_nsec + static_cast<long long>(i) * 1000000000LL / rate;
  timespec due{start.tv_sec + static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  // A signal can end the sleep early; since the deadline is absolute, sleeping again doesn't
  // lengthen the wait.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
  }
}

// Waits until every count has reached target, or none has moved for a second.
template <class Counts>
void AwaitCounts(Counts counts, long target) {
  // Gives the caller no verdict: a run that lost items ends here by the still second, and the
  // caller reads the loss from its own counts.
  std::vector<long> last = counts();
  auto moved = Clock::now();
  for (;;) {
    std::vector<long> now = counts();
    if (std::all_of(now.begin(), now.end(), [&](long c) { return c >= target; })) return;
    if (now != last) last = now, moved = Clock::now();
    if (Clock::now() - moved > std::chrono::seconds(1)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Waits until no client has received anything for 300 ms: what a run left on its way is not the next one's.
void AwaitQuiet(const std::vector<CountingSink*>& sinks) {
  auto total = [&] {
    long t = 0;
    for (CountingSink* s : sinks) t += s->items.load() + s->statusItems.load();
    return t;
  };
  long last = total();
  // The 300 ms start over at each change, in log items or status items alike.
  for (auto still = Clock::now(); Clock::now() - still < std::chrono::milliseconds(300);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (long now = total(); now != last) last = now, still = Clock::now();
  }
  for (CountingSink* s : sinks) s->TakeLatencies();
}

Run ThroughServer(kel::logsource::LogSource& source, const std::vector<CountingSink*>& sinks, pid_t server,
                  pid_t daemon, long rate, long n) {
  AwaitQuiet(sinks);
  std::vector<long> items0, status0;
  // The sinks outlive a run and their counters keep growing, so a run counts by difference. The
  // baseline has to follow AwaitQuiet, or late items of the previous run would count for this one.
  for (CountingSink* s : sinks) items0.push_back(s->items.load()), status0.push_back(s->statusItems.load());
  auto received = [&] {
    std::vector<long> r;
    for (std::size_t i = 0; i < sinks.size(); ++i) r.push_back(sinks[i]->items.load() - items0[i]);
    return r;
  };
  ComPtr<IKelLoupeLogItem> item = BenchItem();
  const ThreadTimes server0 = ThreadTimes::Of(server), daemon0 = ThreadTimes::Of(daemon);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    Pace(start, i, rate);
    // The publish time travels as text in the item itself. It is set once, before the retries
    // below, so time spent waiting for Publish to accept the item counts as latency.
    item->put_FunctionName(kel::Bstr(kel::ToUtf16(std::to_string(NowNs()))).get());
    while (FAILED(source.Publish(item.get()))) std::this_thread::yield();
  }
  AwaitCounts(received, n);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Read after the counts settle, so the work on items still queued when publishing ended is
  // included.
  const CpuSplit serverCpu = ThreadTimes::Of(server).Since(server0), daemonCpu = ThreadTimes::Of(daemon).Since(daemon0);

  Run r;
  std::vector<long> got = received();
  long copies = 0;
  r.deliveredMin = 1;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    copies += got[i];
    // With 2000 items offered and 4 clients receiving 2000, 2000, 2000 and 1900, the minimum is
    // 0.95 and the mean 0.9875.
    r.deliveredMin = std::min(r.deliveredMin, static_cast<double>(got[i]) / n);
    r.skipReports += sinks[i]->statusItems.load() - status0[i];
  }
  r.deliveredMean = static_cast<double>(copies) / n / sinks.size();
  r.sentPerClient = static_cast<double>(copies) / sinks.size() / seconds;
  r.senderUs = (serverCpu.mainNs + serverCpu.otherNs) / 1000.0 / n;
  r.daemonUs = daemonCpu.otherNs / 1000.0 / std::max<long>(copies, 1);
  // Samples of all clients are pooled before the percentiles, so a slow client shows in p99
  // instead of being averaged away.
  std::vector<double> latencies;
  for (CountingSink* s : sinks) {
    std::vector<double> l = s->TakeLatencies();
    latencies.insert(latencies.end(), l.begin(), l.end());
  }
  r.p50 = Percentile(latencies, 0.50);
  r.p99 = Percentile(latencies, 0.99);
  return r;
}

// A bare receiver of the sender's signals on a connection and thread of its own.
struct BareReceiver {
  sd_bus* bus = nullptr;
  std::atomic<long> count{0};
  std::vector<double> latenciesUs;  // its thread's until joined
  static int OnSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* r = static_cast<BareReceiver*>(self);
    const char* payload = nullptr;
    // The number ends at the space after the stamp, where strtoll stops. A signal that can't be
    // read still counts as received but adds no latency.
    if (sd_bus_message_read(m, "s", &payload) >= 0 && payload)
      r->latenciesUs.push_back((NowNs() - std::strtoll(payload, nullptr, 10)) / 1000.0);
    ++r->count;
    return 0;
  }
};

Run BareSignals(int receivers, pid_t daemon, long rate, long n) {
  sd_bus* tx = nullptr;
  sd_bus_open_user(&tx);
  const char* sender = nullptr;
  sd_bus_get_unique_name(tx, &sender);
  // Sized once and never grown: the signal matches and the threads hold pointers to its elements.
  std::vector<BareReceiver> rx(receivers);
  for (BareReceiver& r : rx) {
    sd_bus_open_user(&r.bus);
    // Matches on the sender's unique name, and before anything is emitted, since the daemon routes
    // a broadcast signal only to connections already subscribed.
    sd_bus_match_signal(r.bus, nullptr, sender, "/bench", "org.kel.Bench", "Note", BareReceiver::OnSignal, &r);
    sd_bus_flush(r.bus);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (BareReceiver& r : rx)
    threads.emplace_back([&r, &stop] {
      // The wait is bounded at 20 ms so that an idle thread still notices stop.
      while (!stop.load())
        if (sd_bus_process(r.bus, nullptr) == 0) sd_bus_wait(r.bus, 20000);
    });
  std::string payload(300, 'x');
  const ThreadTimes daemon0 = ThreadTimes::Of(daemon);
  timespec cpu0{}, cpu1{}, start{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    Pace(start, i, rate);
    const std::string stamp = std::to_string(NowNs());
    // Overwrites as many bytes as the stamp has, so the payload stays 300 bytes long.
    payload.replace(0, stamp.size(), stamp);
    payload[stamp.size()] = ' ';
    // A full write queue refuses the signal: send what is queued, then again.
    while (sd_bus_emit_signal(tx, "/bench", "org.kel.Bench", "Note", "s", payload.c_str()) < 0) sd_bus_flush(tx);
  }
  sd_bus_flush(tx);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  // The sender's CPU clock is read before this wait, so the polling here isn't charged to the
  // items, and after the flush, so writing out the queue is.
  AwaitCounts(
      [&] {
        std::vector<long> c;
        for (BareReceiver& r : rx) c.push_back(r.count.load());
        return c;
      },
      n);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const CpuSplit daemonCpu = ThreadTimes::Of(daemon).Since(daemon0);
  stop = true;
  // Joining comes first because the latency vectors are unguarded and the threads still use the
  // buses released below.
  for (auto& t : threads) t.join();

  Run r;
  long copies = 0;
  r.deliveredMin = 1;
  std::vector<double> latencies;
  for (BareReceiver& x : rx) {
    copies += x.count.load();
    r.deliveredMin = std::min(r.deliveredMin, static_cast<double>(x.count.load()) / n);
    latencies.insert(latencies.end(), x.latenciesUs.begin(), x.latenciesUs.end());
    sd_bus_unref(x.bus);
  }
  sd_bus_unref(tx);
  r.deliveredMean = static_cast<double>(copies) / n / receivers;
  r.sentPerClient = static_cast<double>(copies) / receivers / seconds;
  r.senderUs = ((cpu1.tv_sec - cpu0.tv_sec) * 1e9 + (cpu1.tv_nsec - cpu0.tv_nsec)) / 1000.0 / n;
  r.daemonUs = daemonCpu.otherNs / 1000.0 / std::max<long>(copies, 1);
  r.p50 = Percentile(latencies, 0.50);
  r.p99 = Percentile(latencies, 0.99);
  return r;
}

void PrintRow(const char* label, int clients, long rate, const char* path, const Run& r) {
  std::printf("| %s | %d | %ld/s | %s | %.0f | %.2f | %.2f | %.4f / %.4f | %ld | %.0f | %.0f |\n", label, clients, rate,
              path, r.sentPerClient, r.senderUs, r.daemonUs, r.deliveredMin, r.deliveredMean, r.skipReports, r.p50,
              r.p99);
}

// Takes a copy, so the caller's order is kept. An even count averages the middle two: 2, 4, 9, 10
// gives 6.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

bool RunOopCost(kel::logsource::LogSource& source, const OopCostOptions& options) {
  std::printf("| round | clients | offered | path | items/s per client | sender us/item | daemon us/copy | "
              "delivered min / mean | skip reports | p50 us | p99 us |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  const pid_t daemon = BusNamePid("org.freedesktop.DBus");
  std::map<std::tuple<int, long, int>, std::vector<Run>> runs;  // clients, rate, path (0 bare, 1 server)
  bool ok = true;
  int turn = 0;
  for (int round = 1; round <= options.rounds; ++round) {
    std::fprintf(stderr, "bench_oop_server --cost: round %d, load average %s\n", round, LoadAverage().c_str());
    for (int count : options.clients) {
      // Lives through all rates of this count, so bare runs also take place with the server's
      // clients connected but idle.
      Clients clients(count, true);
      const pid_t server = BusNamePid(kServerBusName);
      std::fprintf(stderr, "bench_oop_server --cost: %d client(s), server pid %d, daemon pid %d\n", count,
                   static_cast<int>(server), static_cast<int>(daemon));  // for perf record -p
      for (long rate : options.rates) {
        // At least one item, because the results are divided by n.
        const long n = std::max<long>(1, static_cast<long>(rate * options.seconds));
        for (int k = 0; k < 2; ++k) {
          // An even turn runs bare first, an odd one the server first.
          const int path = (k + turn) % 2;
          Run r = path == 0 ? BareSignals(count, daemon, rate, n)
                            : ThroughServer(source, clients.Sinks(), server, daemon, rate, n);
          if (r.deliveredMean == 0) ok = false;
          PrintRow(std::to_string(round).c_str(), count, rate, path == 0 ? "bare" : "server", r);
          runs[{count, rate, path}].push_back(r);
        }
        ++turn;
      }
    }
    std::fprintf(stderr, "bench_oop_server --cost: round %d done, load average %s\n", round, LoadAverage().c_str());
  }
  if (options.rounds > 1) {
    std::printf("\nmedians of %d rounds:\n\n", options.rounds);
    for (const auto& [key, list] : runs) {
      // Each column gets its own median, so a median row need not match any single run.
      auto med = [&](double Run::*field) {
        std::vector<double> v;
        for (const Run& r : list) v.push_back(r.*field);
        return Median(v);
      };
      Run m;
      m.sentPerClient = med(&Run::sentPerClient);
      m.senderUs = med(&Run::senderUs);
      m.daemonUs = med(&Run::daemonUs);
      m.deliveredMin = med(&Run::deliveredMin);
      m.deliveredMean = med(&Run::deliveredMean);
      std::vector<double> skips;
      for (const Run& r : list) skips.push_back(static_cast<double>(r.skipReports));
      m.skipReports = static_cast<long>(Median(skips));
      m.p50 = med(&Run::p50);
      m.p99 = med(&Run::p99);
      PrintRow("median", std::get<0>(key), std::get<1>(key), std::get<2>(key) == 0 ? "bare" : "server", m);
    }
  }
  return ok;
}

}  // namespace kel::bench
