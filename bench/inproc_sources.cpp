/*
 * Compares many log sources and monitors in one process with a single pair, by threads, CPU and
 * times scheduled per item. RunSources builds one message, calls RunOnce for each round, rate and
 * pair count, and prints the medians of the rows it gathered. In RunOnce a second thread publishes
 * while the calling thread pumps messages; the sinks add to a shared Counts, which holds back the
 * publisher at full rate and ends the pump. CPU is the difference between two Sample calls around
 * the pump, so the publisher is kept alive until the second is taken.
 */
#include "bench/inproc_sources.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/inproc_protocol.h"
#include "bench/inproc_publisher.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeEventSink.h"
#include "outside/LogSource/LogSource.h"
#include "platform/com/Activation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Moniker.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"

namespace kel::bench {
namespace {

// What every sink has seen, on this thread; the pump ends once every source's items are in.
struct Counts {
  // Set before any sink is advised; the run is over when total reaches exactly this number.
  std::uint64_t expected = 0;
  std::atomic<std::uint64_t> total{0};  // read by the publisher at full rate, for its window
};

class CountingSink final : public loupe::KelLoupeEventSink<CountingSink> {
 public:
  // Borrowed from RunOnce's stack and set before Advise, since Invoke uses it without a null
  // check.
  Counts* counts = nullptr;
  std::uint64_t received = 0;

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id == DISPID_OnGetFilter) {
      if (result) VariantInit(result);  // every item
      return S_OK;
    }
    if (id != DISPID_OnReceiveLogItem) return DISP_E_MEMBERNOTFOUND;
    ++received;
    // fetch_add returns the old value, hence the + 1: with 10000 expected, the call that finds
    // 9999 posts the quit, and equality makes it post once. PostQuitMessage acts on the calling
    // thread's queue, so this has to run on the thread that pumps.
    if (counts->total.fetch_add(1, std::memory_order_relaxed) + 1 == counts->expected) PostQuitMessage(0);
    return S_OK;
  }
};

// CPU ns and times scheduled of this process's threads, by role: the binding thread (this one), the
// publishing thread, the source library's thread (by its name) and all the others (the monitors').
enum Role { Binding, Publishing, Library, Monitors, kRoles };
// Indexed by Role, so the order must follow the enum; PrintHeader uses these as column titles.
constexpr const char* kRoleNames[kRoles] = {"binding", "publisher", "source lib", "monitors"};

struct Usage {
  std::uint64_t ns[kRoles] = {};
  std::uint64_t runs[kRoles] = {};
  std::size_t threads = 0;
};

// Running totals since the thread began, so one sample means little until Between subtracts an
// earlier one.
struct ThreadSample {
  Role role;
  std::uint64_t ns;
  std::uint64_t runs;
};

// Reads each thread's name and scheduler counters from /proc, keyed by thread id so that two
// samples can be matched. The result is empty if the task folder can't be opened.
std::map<long, ThreadSample> Sample(long binding, long publishing) {
  std::map<long, ThreadSample> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const long tid = std::atol(e->d_name);
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    std::uint64_t ns = 0, waited = 0, runs = 0;
    // The three fields are time on the CPU, time spent runnable but waiting, and the number of
    // times scheduled; the waiting time is read only to reach the third. A thread that ended since
    // readdir listed it fails to read here and is left out.
    if (!(std::ifstream(task + "/schedstat") >> ns >> waited >> runs)) continue;
    // The two known ids are tested before the name, and whatever matches nothing counts as
    // Monitors, including any unrelated helper thread.
    const Role role = tid == binding ? Binding : tid == publishing ? Publishing : name == "kel-logsource" ? Library : Monitors;
    out[tid] = {role, ns, runs};
  }
  ::closedir(d);
  return out;
}

// Adds up by role what each thread in the later sample used since the earlier one. Threads that
// ended in between are missing from after, so neither their CPU nor their number is counted.
Usage Between(const std::map<long, ThreadSample>& before, const std::map<long, ThreadSample>& after) {
  Usage u;
  u.threads = after.size();
  for (const auto& [tid, now] : after) {
    auto it = before.find(tid);
    // A thread that appeared after the first sample starts from zero, so all it has used belongs
    // to the run.
    const ThreadSample then = it == before.end() ? ThreadSample{now.role, 0, 0} : it->second;
    u.ns[now.role] += now.ns - then.ns;
    u.runs[now.role] += now.runs - then.runs;
  }
  return u;
}

struct Row {
  double rate = 0;
  double threads = 0;
  double us = 0;  // the whole process, per item
  double roleUs[kRoles] = {};
  double sw = 0;  // times any thread was scheduled, per item
};

// The kernel's thread id, which is what names the folders under /proc/self/task; pthread_self
// gives a different kind of value.
long ThisTid() { return static_cast<long>(::syscall(SYS_gettid)); }

// One run: n sources and n monitors, items in all at rate items/s (0: as fast as the monitors take them,
// never more than kWindow outstanding). Fails with a message.
bool RunOnce(int n, std::uint64_t rate, std::uint64_t items, const std::vector<BYTE>& message, std::size_t seqAt,
             Row* row) {
  // Declared before counts and bound, so on every return the monitors and sinks are released first
  // and the sources last.
  std::vector<std::unique_ptr<logsource::LogSource>> sources;
  for (int i = 0; i < n; ++i) {
    logsource::LogSourceOptions options;
    options.source = u"Bench" + ToUtf16(std::to_string(i));
    sources.push_back(std::make_unique<logsource::LogSource>(options));
    if (FAILED(sources.back()->Start())) {
      std::printf("  source %d does not start: %s\n", i, sources.back()->StartProblem().c_str());
      return false;
    }
  }
  Counts counts;
  counts.expected = items;
  struct Bound {
    ComPtr<IKelLoupe> monitor;
    ComPtr<IConnectionPoint> point;
    ComPtr<CountingSink> sink;
    DWORD cookie = 0;
  };
  std::vector<Bound> bound(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Bound& b = bound[static_cast<std::size_t>(i)];
    // Must spell the same name as the source started above: monitor 3 binds to Bench3.
    const std::u16string name = u"KelLoupeDll://./Bench" + ToUtf16(std::to_string(i));
    ComPtr<IConnectionPointContainer> container;
    com::MakeObject(&b.sink);
    b.sink->counts = &counts;
    if (FAILED(CoGetObject(name.c_str(), nullptr, IID_PPV_ARGS(b.monitor.Put()))) ||
        FAILED(b.monitor->QueryInterface(IID_PPV_ARGS(container.Put()))) ||
        FAILED(container->FindConnectionPoint(DIID__IKelLoupeEvents, b.point.Put())) ||
        FAILED(b.point->Advise(static_cast<IDispatch*>(b.sink.get()), &b.cookie))) {
      std::printf("  monitor %d does not bind\n", i);
      return false;
    }
  }
  for (auto& s : sources) {
    while (s->ReaderCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::atomic<long> publishingTid{0};
  // The handshake with the publisher: go starts it once the first CPU sample is taken, published
  // says its last item is out, and sampled lets it exit.
  std::atomic<bool> go{false}, published{false}, sampled{false};
  std::thread publisher([&] {
    pthread_setname_np(pthread_self(), "bench-publish");
    publishingTid = ThisTid();
    while (!go.load()) std::this_thread::yield();
    std::vector<BYTE> m = message;
    const std::uint64_t start = NowNs();
    for (std::uint64_t i = 0; i < items; ++i) {
      // i is the number already published, so the difference is what is still on its way to the
      // sinks. Paced runs skip this wait and rely on the due time alone.
      while (rate == 0 && i - counts.total.load(std::memory_order_relaxed) >= kWindow) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      // Counted from the start and not from the previous item, so one late item doesn't delay the
      // rest: at 10000 items/s item 25 is due 2.5 ms after start. At full rate it is 0, which is
      // already past.
      const std::uint64_t due =
          rate == 0 ? 0 : start + static_cast<std::uint64_t>(static_cast<double>(i) * 1e9 / static_cast<double>(rate));
      if (NowNs() < due) {
        // The wait is for an absolute time, so repeating it after a signal does not lengthen it.
        timespec t{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
      }
      PatchHex(m.data() + seqAt, i);
      // Sources take turns: with 64 of them, item 130 goes to source 2.
      sources[i % sources.size()]->Publish(std::span<const BYTE>(m));
    }
    // Alive until its CPU time is read.
    published = true;
    while (!sampled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (publishingTid.load() == 0) std::this_thread::yield();
  const long binding = ThisTid();
  // Taken after binding and after the publisher thread exists, so the CPU spent on setting up
  // stays out of the result.
  const auto before = Sample(binding, publishingTid);
  const std::uint64_t startNs = NowNs();
  go = true;
  // A run that stalls ends when nothing came for ten seconds.
  static Counts* watched;
  static std::uint64_t lastTotal;
  static int idle;
  // The timer callback is a plain function pointer and can't capture, so it reaches this run
  // through statics, which are set afresh each time.
  watched = &counts;
  lastTotal = 0;
  idle = 0;
  // Without a window the timer's messages go to this thread, and DispatchMessageW below calls the
  // callback. Any progress between two ticks resets idle; ten ticks in a row without any end the
  // pump.
  UINT_PTR timer = SetTimer(nullptr, 0, 1000, [](HWND, UINT, UINT_PTR, DWORD) {
    if (watched->total.load() != lastTotal) {
      lastTotal = watched->total.load();
      idle = 0;
    } else if (++idle >= 10) {
      PostQuitMessage(1);
    }
  });
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  KillTimer(nullptr, timer);
  // Read before waiting for the publisher to finish, so that wait doesn't lower the rate.
  const double seconds = static_cast<double>(NowNs() - startNs) / 1e9;
  while (counts.total.load() == items && !published.load()) std::this_thread::yield();
  const Usage u = Between(before, Sample(binding, publishingTid));
  // Only after the second sample: once the publisher exits, its entry under /proc is gone.
  sampled = true;
  publisher.join();
  for (Bound& b : bound) {
    b.point->Unadvise(b.cookie);
    b.point = nullptr;
    b.monitor = nullptr;
  }
  if (counts.total.load() != items) {
    std::printf("  stalled after %llu of %llu items\n", static_cast<unsigned long long>(counts.total.load()),
                static_cast<unsigned long long>(items));
    return false;
  }
  // Nanoseconds divided by this give microseconds per item: 2,000,000,000 ns over 500,000 items is
  // 4 us.
  const double perItem = 1000.0 * static_cast<double>(items);
  row->rate = static_cast<double>(items) / seconds;
  row->threads = static_cast<double>(u.threads);
  row->us = 0;
  row->sw = 0;
  for (int r = 0; r < kRoles; ++r) {
    row->roleUs[r] = static_cast<double>(u.ns[r]) / perItem;
    row->us += row->roleUs[r];
    row->sw += static_cast<double>(u.runs[r]) / static_cast<double>(items);
  }
  return true;
}

void PrintHeader() {
  std::printf("| sources | offered  | items/s | threads | us/item | ");
  for (const char* role : kRoleNames) std::printf("%-10s | ", role);
  std::printf("sw/item |\n|---------|----------|---------|---------|---------|");
  for (int r = 0; r < kRoles; ++r) std::printf("------------|");
  std::printf("---------|\n");
}

// The column widths have to match those in PrintHeader.
void PrintRow(int n, std::uint64_t rate, const Row& row) {
  const std::string offered = rate ? std::to_string(rate) + "/s" : "full";
  std::printf("| %7d | %8s | %7.0f | %7.0f | %7.2f | ", n, offered.c_str(), row.rate, row.threads, row.us);
  for (double us : row.roleUs) std::printf("%10.2f | ", us);
  std::printf("%7.2f |\n", row.sw);
}

// Takes the median of each column separately, so the row may combine figures from different runs.
// With an even number of rows it picks the upper of the middle two: index 2 of 4. Needs at least
// one row.
Row Median(std::vector<Row> rows) {
  auto pick = [&rows](auto field) {
    std::vector<double> v;
    for (const Row& r : rows) v.push_back(field(r));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Row m;
  m.rate = pick([](const Row& r) { return r.rate; });
  m.threads = pick([](const Row& r) { return r.threads; });
  m.us = pick([](const Row& r) { return r.us; });
  m.sw = pick([](const Row& r) { return r.sw; });
  for (int i = 0; i < kRoles; ++i) m.roleUs[i] = pick([i](const Row& r) { return r.roleUs[i]; });
  return m;
}

}  // namespace

bool RunSources(const SourcesOptions& o) {
  std::size_t offset = 0;
  const std::vector<BYTE> message = BuildItemMessage(&offset);
  if (message.empty()) return false;
  std::printf("%d sources and %d monitors in one process against one of each, at the same total rate; %d round(s), "
              "%.1f s per run; load average %s\n",
              o.sources, o.sources, o.rounds, o.seconds, LoadAverage().c_str());
  std::printf("  threads: of the whole process while it runs; us/item: its CPU per item, then by thread; sw/item:\n"
              "  times its threads were scheduled, per item\n");
  std::map<std::pair<std::uint64_t, int>, std::vector<Row>> rows;
  bool ok = true;
  for (int round = 0; round < o.rounds; ++round) {
    std::printf("Round %d (load average %s):\n", round + 1, LoadAverage().c_str());
    PrintHeader();
    for (std::uint64_t rate : o.rates) {
      // At least ten items per source, even at low rates: with 64 sources and 3 s, a rate of 1000
      // gives 3000 items, but a rate of 100 gives 640 and not 300. The single pair gets the same
      // number.
      const auto items =
          rate == 0 ? o.fullRateItems
                    : std::max<std::uint64_t>(static_cast<std::uint64_t>(o.sources) * 10,
                                              static_cast<std::uint64_t>(o.seconds * static_cast<double>(rate)));
      for (int turn = 0; turn < 2; ++turn) {
        // Even rounds run the single pair first and odd rounds the many, so drift in the machine's
        // load doesn't always fall on the same side.
        const int n = (turn == 0) == (round % 2 == 0) ? 1 : o.sources;
        Row row;
        if (!RunOnce(n, rate, items, message, offset + 2 * kSeqChar, &row)) {
          // A failed run makes the final result false but leaves the others to go on; it adds no
          // row, so the medians cover successful runs only.
          ok = false;
          continue;
        }
        PrintRow(n, rate, row);
        rows[{rate, n}].push_back(row);
      }
    }
  }
  std::printf("Medians of %d round(s) (load average now %s):\n", o.rounds, LoadAverage().c_str());
  PrintHeader();
  for (std::uint64_t rate : o.rates) {
    for (int n : {1, o.sources}) {
      // Looked up with find because a combination whose runs all failed has no entry, and Median
      // can't take an empty list.
      auto it = rows.find({rate, n});
      if (it != rows.end()) PrintRow(n, rate, Median(it->second));
    }
  }
  return ok;
}

}  // namespace kel::bench
