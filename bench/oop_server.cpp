// The shared server's delivery rate on a private dbus-daemon: a source in this process publishes 300-byte
// items, the server (started by the bus) reads them and calls each client's sink; each client is a thread of
// its own with its own bus connection (to the daemon and the server, a client like any other process) and
// counts what it receives. Beside it, in the same run, bare sd-bus signals of the same payload from one
// connection to another through the same daemon, and bare no-reply calls from one connection to each of 4
// others in turn (a copy for each, the way the server serves 4 clients). Then the latency from Publish to the client's
// OnReceiveLogItem at 2,000 items/s, and the server's resident memory before and after.
//
//   bench_oop_server [ITEMS]                 (default 200000 items per run; at most 3 s of each offered rate)
//   bench_oop_server --soak [ITEMS] [RATE]   instead: the server's memory over ITEMS (default 1000000) offered
//                                            at RATE a second (default 10000) to 1, then 4 clients
//   bench_oop_server --cost [--rounds R] [--seconds S] [--rates 1000,10000,50000] [--clients 1,4,16,32]
//                                            instead: CPU, delivery and latency at fixed rates (bench/oop_cost.h)
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/oop_clients.h"
#include "bench/oop_cost.h"
#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "outside/LogSource/LogSource.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"

namespace {

using kel::ComPtr;
using kel::bench::BenchItem;
using kel::bench::Clients;
using kel::bench::Clock;
using kel::bench::CountingSink;
const std::string kPayload(300, 'x');

// Bare signals: one connection emits, another receives, through the same daemon.
int CountSignal(sd_bus_message*, void* count, sd_bus_error*) {
  ++*static_cast<long*>(count);
  return 0;
}
double BareSignalRate(int n) {
  sd_bus* rx = nullptr;
  sd_bus* tx = nullptr;
  sd_bus_open_user(&rx);
  sd_bus_open_user(&tx);
  const char* sender = nullptr;
  sd_bus_get_unique_name(tx, &sender);
  long received = 0;
  sd_bus_match_signal(rx, nullptr, sender, "/bench", "org.kel.Bench", "Note", CountSignal, &received);
  sd_bus_flush(rx);
  std::thread emit([&] {
    for (int i = 0; i < n; ++i) {
      // A full write queue refuses the signal: send what is queued, then again.
      while (sd_bus_emit_signal(tx, "/bench", "org.kel.Bench", "Note", "s", kPayload.c_str()) < 0) sd_bus_flush(tx);
    }
    sd_bus_flush(tx);
  });
  auto start = Clock::now();
  while (received < n) {
    if (sd_bus_process(rx, nullptr) == 0) sd_bus_wait(rx, 100000);
    if (Clock::now() - start > std::chrono::seconds(60)) break;
  }
  double rate = received / std::chrono::duration<double>(Clock::now() - start).count();
  emit.join();
  sd_bus_unref(tx);
  sd_bus_unref(rx);
  return rate;
}

// The same payload as no-reply method calls from one connection to each of `receivers` others in turn, the
// way the server sends each client its own copy of an item (a one-way call): the rate each receiver gets.
int CountCall(sd_bus_message*, void* count, sd_bus_error*) {
  ++*static_cast<std::atomic<long>*>(count);
  return 1;
}
double BareFanOutRate(int n, int receivers) {
  sd_bus* tx = nullptr;
  sd_bus_open_user(&tx);
  std::vector<sd_bus*> rx(receivers, nullptr);
  std::vector<std::string> names;
  std::vector<std::atomic<long>> received(receivers);
  for (int r = 0; r < receivers; ++r) {
    sd_bus_open_user(&rx[r]);
    const char* name = nullptr;
    sd_bus_get_unique_name(rx[r], &name);
    names.emplace_back(name);
    sd_bus_add_object(rx[r], nullptr, "/bench", CountCall, &received[r]);
  }
  std::thread emit([&] {
    for (int i = 0; i < n; ++i) {
      for (int r = 0; r < receivers; ++r) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_method_call(tx, &m, names[r].c_str(), "/bench", "org.kel.Bench", "Note");
        sd_bus_message_set_expect_reply(m, 0);
        sd_bus_message_append(m, "s", kPayload.c_str());
        while (sd_bus_send(tx, m, nullptr) < 0) sd_bus_flush(tx);
        sd_bus_message_unref(m);
      }
    }
    sd_bus_flush(tx);
  });
  auto start = Clock::now();
  std::vector<std::thread> readers;
  std::vector<double> seconds(receivers, 0);
  for (int r = 0; r < receivers; ++r) {
    readers.emplace_back([&, r] {
      while (received[r].load() < n) {
        if (sd_bus_process(rx[r], nullptr) == 0) sd_bus_wait(rx[r], 100000);
        if (Clock::now() - start > std::chrono::seconds(60)) break;
      }
      seconds[r] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  for (auto& t : readers) t.join();
  emit.join();
  double rate = 0;
  for (int r = 0; r < receivers; ++r) rate += received[r].load() / seconds[r] / receivers;
  for (sd_bus* b : rx) sd_bus_unref(b);
  sd_bus_unref(tx);
  return rate;
}

long ServerRssKb() { return kel::bench::RssKb(kel::bench::BusNamePid(kel::bench::kServerBusName)); }

// Publishes n items (at most `rate` a second when rate > 0) and waits until every client has them all.
double Deliver(kel::logsource::LogSource& source, const std::vector<CountingSink*>& clients, long n, int rate) {
  std::vector<long> before;
  long skips = 0;
  for (CountingSink* c : clients) before.push_back(c->items.load()), skips += c->statusItems.load();
  auto skipped = [&] {
    long now = 0;
    for (CountingSink* c : clients) now += c->statusItems.load();
    return now > skips;
  };
  ComPtr<IKelLoupeLogItem> item = BenchItem();
  const long pace = rate >= 10000 ? 100 : 1;  // items per pause; 1 also stamps each item for the latency
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (rate > 0 && i % pace == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
    if (rate > 0 && pace == 1) item->put_FunctionName(kel::Bstr(kel::ToUtf16(std::to_string(kel::bench::NowNs()))).get());
    while (FAILED(source.Publish(item.get()))) std::this_thread::yield();
  }
  auto all = [&] {
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (clients[i]->items.load() - before[i] < n) return false;
    return true;
  };
  while (!all() && !skipped() && Clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!all() && !skipped()) {
    for (std::size_t i = 0; i < clients.size(); ++i)
      std::fprintf(stderr, "bench_oop_server: client %zu received %ld of %ld (%ld skip reports)\n", i,
                   clients[i]->items.load() - before[i], n, clients[i]->statusItems.load());
  }
  if (!all()) return 0;
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// The server's memory over a long run: total items offered at rate a second, its RSS after every tenth.
void Soak(kel::logsource::LogSource& source, int count, long total, int rate) {
  Clients clients(count, false);
  const long chunk = std::max<long>(total / 10, 1);
  std::printf("soak, %d client(s), %ld items offered at %d/s: server RSS %ld kB at the start\n", count, total, rate,
              ServerRssKb());
  for (long sent = 0; sent < total; sent += chunk) {
    long before = 0;
    for (CountingSink* s : clients.Sinks()) before += s->items.load();
    double got = Deliver(source, clients.Sinks(), chunk, rate);
    long received = -before, skipReports = 0;
    for (CountingSink* s : clients.Sinks()) received += s->items.load(), skipReports += s->statusItems.load();
    std::printf("  %8ld items: server RSS %6ld kB; this tenth %s (%ld of %ld copies received, %ld skip reports so far)\n",
                sent + chunk, ServerRssKb(), got > 0 ? "complete" : "with loss", received, chunk * count,
                skipReports);
  }
}

template <class T>
std::vector<T> ParseList(const char* text) {
  std::vector<T> list;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    list.push_back(static_cast<T>(std::strtol(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p) break;
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool cost = argc > 1 && std::string(argv[1]) == "--cost";
  kel::bench::OopCostOptions costOptions;
  for (int i = 2; cost && i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") costOptions.rounds = std::atoi(argv[i + 1]);
    else if (flag == "--seconds") costOptions.seconds = std::atof(argv[i + 1]);
    else if (flag == "--rates") costOptions.rates = ParseList<long>(argv[i + 1]);
    else if (flag == "--clients") costOptions.clients = ParseList<int>(argv[i + 1]);
    else {
      std::fprintf(stderr, "bench_oop_server: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const bool soak = argc > 1 && std::string(argv[1]) == "--soak";
  const int first = soak ? 2 : 1;
  long items = argc > first ? std::atol(argv[first]) : soak ? 1000000 : 200000;
  const int soakRate = soak && argc > first + 1 ? std::atoi(argv[first + 1]) : 10000;
  kel::testing::PrivateWorld world;
  kel::testing::PrivateBus bus(world);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  kel::testing::RegisterKitComponents();
  bus.RegisterServer(kel::testing::BinDir() / "KelLoupeOutOfProcServer");
  kel::logsource::LogSourceOptions options;
  options.source = u"Bench";
  options.readerQueue = 1 << 16;
  options.overflow = kel::logsource::Overflow::SkipItem;
  kel::logsource::LogSource source(std::move(options));
  source.Start();

  if (cost) {
    const bool ok = kel::bench::RunOopCost(source, costOptions);
    source.Stop();
    CoUninitialize();
    return ok ? 0 : 1;
  }
  if (soak) {
    for (int count : {1, 4}) Soak(source, count, items, soakRate);
    source.Stop();
    CoUninitialize();
    return 0;
  }

  double bare = BareSignalRate(static_cast<int>(std::min<long>(items, 200000)));
  std::printf("bare sd-bus signals, 300-byte payload:   %10.0f signals/s\n", bare);
  const double fanOut = BareFanOutRate(static_cast<int>(std::min<long>(items, 200000) / 4), 4);
  std::printf("bare sd-bus no-reply calls, one to each of 4: %10.0f calls/s each (%.0f%% of bare)\n", fanOut,
              100 * fanOut / bare);

  for (int count : {1, 4}) {
    Clients clients(count, false);
    const std::vector<CountingSink*>& sinks = clients.Sinks();
    // The highest offered rate (items a second) that every client takes without a single skip.
    long rssBefore = ServerRssKb();
    double best = 0;
    int bestRate = 0;
    for (int rate : {120000, 100000, 80000, 70000, 60000, 50000, 40000, 35000, 30000, 25000, 20000, 15000, 10000, 5000}) {
      long skippedBefore = 0;
      for (CountingSink* s : sinks) skippedBefore += s->statusItems.load();
      double got = Deliver(source, sinks, std::min<long>(items, rate * 3L), rate);
      long skipped = -skippedBefore;
      for (CountingSink* s : sinks) skipped += s->statusItems.load();
      if (got > 0 && skipped == 0) {
        best = got;
        bestRate = rate;
        break;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // let every client drain before the next rate
    }
    long rssAfter = ServerRssKb();
    std::printf("server to %d client(s): %10.0f items/s each without loss (offered %d/s; %.0f%% of bare); server RSS %ld -> %ld kB\n",
                count, best, bestRate, 100 * best / bare, rssBefore, rssAfter);
  }

  {
    Clients clients(1, true);
    CountingSink* sink = clients.Sinks()[0];
    Deliver(source, {sink}, 10000, 2000);
    std::vector<double> l = sink->TakeLatencies();
    std::sort(l.begin(), l.end());
    if (!l.empty())
      std::printf("latency at 2,000 items/s, publish to OnReceiveLogItem: p50 %.0f us, p99 %.0f us (%zu items)\n",
                  l[l.size() / 2], l[l.size() * 99 / 100], l.size());
  }
  source.Stop();
  CoUninitialize();
  return 0;
}
