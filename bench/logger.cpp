// The test logger through the bus, in a private world with a private dbus-daemon: LogMessage calls a second
// from one client, through the interface's proxy and late bound through IDispatch as loupe-log makes them,
// beside a bare sd-bus call of the same text to a bare sd-bus object that does nothing, through the same
// daemon. The three take turns over a few rounds, so that load from elsewhere falls on all of them alike; each
// round prints its rates and ratios, the medians follow. Meanwhile a `loupe-tail LoupeLogger` must receive
// every item. Last, the same calls in process: what the logger's own work costs without the bus.
//
//   bench_logger [CALLS [ROUNDS]]    CALLS per path and round (10000), ROUNDS (5)
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bare_bus.h"
#include "bench/inproc_cpu.h"
#include "LoupeLogger/CoLoupeLogger.h"
#include "LoupeLogger/KelLoupeLogger.h"
#include "common/StatusCallback.h"
#include "interfaces/KelServiceManager.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/DispatchCall.h"
#include "platform/com/Variant.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Text.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the whole file again on each call, so callers can poll a file that another process is
// still writing. A file that cannot be opened counts as 0 lines, and a last line without a newline
// counts as one.
std::size_t LinesIn(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

bool Contains(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

double PerSecond(int n, Clock::duration d) { return n / Seconds(d); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The process whose connection owns a bus name; 0 when the bus cannot say.
pid_t NameOwnerPid(const char* name) {
  sd_bus* bus = nullptr;
  sd_bus_creds* creds = nullptr;
  pid_t pid = 0;
  if (sd_bus_open_user(&bus) >= 0 && sd_bus_get_name_creds(bus, name, SD_BUS_CREDS_PID, &creds) >= 0) {
    sd_bus_creds_get_pid(creds, &pid);
  }
  sd_bus_creds_unref(creds);
  sd_bus_flush_close_unref(bus);
  return pid;
}

// Who works for a call besides the calling thread; 0 for a server means this process's other threads.
struct Parties {
  pid_t server = 0;
  pid_t daemon = 0;
  pid_t tail = 0;
};

struct Path {
  const char* name;
  Parties parties;
  std::function<HRESULT(int)> calls;
};

struct Sample {
  double rate = 0;
  double clientUs = 0, serverUs = 0, daemonUs = 0, tailUs = 0;  // CPU per call
};

// The calls of one path, timed, with what each party spent on a CPU meanwhile.
HRESULT Measure(int calls, const Path& path, Sample* out) {
  using bench::ThreadTimes;
  auto of = [](pid_t pid) { return pid ? ThreadTimes::Of(pid) : ThreadTimes(); };
  const ThreadTimes self0 = ThreadTimes::Now(), server0 = of(path.parties.server), daemon0 = of(path.parties.daemon),
                    tail0 = of(path.parties.tail);
  const Clock::time_point start = Clock::now();
  if (HRESULT hr = path.calls(calls); FAILED(hr)) return hr;
  const Clock::time_point end = Clock::now();
  const bench::CpuSplit self = ThreadTimes::Now().Since(self0);
  auto us = [calls](std::uint64_t ns) { return ns / 1000.0 / calls; };
  out->rate = PerSecond(calls, end - start);
  out->clientUs = us(self.mainNs);
  out->serverUs = us(path.parties.server ? of(path.parties.server).Since(server0).otherNs : self.otherNs);
  out->daemonUs = us(of(path.parties.daemon).Since(daemon0).otherNs);
  out->tailUs = path.parties.tail ? us(of(path.parties.tail).Since(tail0).otherNs) : 0;
  return S_OK;
}

Sample Median(const std::vector<Sample>& samples) {
  auto field = [&](double Sample::*f) {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.*f);
    return Median(v);
  };
  return {field(&Sample::rate), field(&Sample::clientUs), field(&Sample::serverUs), field(&Sample::daemonUs),
          field(&Sample::tailUs)};
}

// Prints the failing step and returns 1, so main can report and leave with the exit code in a
// single return statement.
int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "bench_logger: %s: 0x%08X %s\n", what, static_cast<unsigned>(hr),
               ToUtf8(com::LastActivationMessage()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  testing::PrivateWorld world;
  testing::PrivateBus bus(world);
  testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  bus.RegisterServer(testing::BinDir() / "LoupeLogger");
  const std::u16string message = u"Disk almost full on /var: 97% used, 1.2 GB left";
  const std::string messageUtf8 = ToUtf8(message);
  bench::BareBusPeer bare(messageUtf8);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = 0;
  {
    ComPtr<IKelLoupeLogger> logger;
    HRESULT hr = CoCreateInstance(CLSID_KelLoupeLogger, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(logger.Put()));
    if (FAILED(hr)) return Fail("cannot create the logger", hr);

    // The watcher counts from when the source has taken it: markers until one is shown.
    const fs::path tailOut = world.Root() / "tail.out";
    auto tail = testing::ChildProcess::Start(testing::BinDir() / "loupe-tail",
                                             {"--wait-source", "10000", "LoupeLogger"}, world.Root() / "tail");
    bool watching = testing::WaitUntil([&] {
      logger->LogMessage(Bstr(u"bench marker").get());
      return LinesIn(tailOut) > 0;
    });
    logger->LogMessage(Bstr(u"bench start").get());
    if (!watching || !testing::WaitUntil([&] { return Contains(tailOut, "bench start"); })) {
      std::fprintf(stderr, "bench_logger: loupe-tail shows nothing\n");
      return 1;
    }
    const std::size_t before = LinesIn(tailOut);

    ComPtr<IDispatch> dispatch = logger.As<IDispatch>();
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"LogMessage")};
    if (!dispatch || FAILED(hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return Fail("IDispatch", hr);
    const Bstr text(message);
    auto proxyCalls = [&](int n) -> HRESULT {
      for (int i = 0; i < n; ++i) {
        if (HRESULT r = logger->LogMessage(text.get()); FAILED(r)) return r;
      }
      return S_OK;
    };
    auto lateCalls = [&](int n) -> HRESULT {
      for (int i = 0; i < n; ++i) {
        if (HRESULT r = com::InvokeByDispid(dispatch.get(), id, {Variant::Str(text.View())}); FAILED(r)) return r;
      }
      return S_OK;
    };
    constexpr int kWarm = 200;
    if (FAILED(hr = proxyCalls(kWarm)) || FAILED(hr = lateCalls(kWarm))) return Fail("LogMessage", hr);
    bench::BareCallRate("Take", messageUtf8, kWarm);

    const Parties logged{NameOwnerPid("org.kel.Server.LoupeLogger"), NameOwnerPid("org.freedesktop.DBus"),
                         tail.Pid()};
    const Parties bareParties{0, logged.daemon, 0};  // the bare server is this process's other thread
    const Path paths[] = {{"proxy", logged, proxyCalls},
                          {"IDispatch", logged, lateCalls},
                          {"bare", bareParties, [&](int n) {
                             bench::BareCallRate("Take", messageUtf8, n);
                             return S_OK;
                           }}};
    std::printf("%d calls per path and round, a %zu-character text; load average %s\n", calls, message.size(),
                LoadAverage().c_str());
    std::printf("CPU per call in us: the calling thread, the server (LoupeLogger, or the bare peer's thread), the "
                "daemon, loupe-tail\n\n");
    std::printf("%-7s %-10s %9s %6s %7s %7s %7s %7s\n", "round", "path", "calls/s", "ratio", "client", "server",
                "daemon", "tail");
    std::vector<Sample> samples[std::size(paths)];
    std::vector<double> ratios[std::size(paths)];
    auto print = [](const char* round, const char* path, const Sample& s, double ratio) {
      std::printf("%-7s %-10s %9.0f %6.2f %7.1f %7.1f %7.1f %7.1f\n", round, path, s.rate, ratio, s.clientUs,
                  s.serverUs, s.daemonUs, s.tailUs);
    };
    for (int round = 1; round <= rounds; ++round) {
      Sample taken[std::size(paths)];
      for (std::size_t p = 0; p < std::size(paths); ++p) {
        if (FAILED(hr = Measure(calls, paths[p], &taken[p]))) return Fail(paths[p].name, hr);
      }
      const double bareRate = taken[std::size(paths) - 1].rate;
      for (std::size_t p = 0; p < std::size(paths); ++p) {
        samples[p].push_back(taken[p]);
        ratios[p].push_back(taken[p].rate / bareRate);
        print(std::to_string(round).c_str(), paths[p].name, taken[p], taken[p].rate / bareRate);
      }
    }
    for (std::size_t p = 0; p < std::size(paths); ++p) print("median", paths[p].name, Median(samples[p]), Median(ratios[p]));
    std::printf("\nLogMessage through the IKelLoupeLogger proxy: %.2f of a bare sd-bus call (median of rounds)\n",
                Median(ratios[0]));
    std::printf("the same, late bound through IDispatch (as loupe-log): %.2f of a bare sd-bus call\n",
                Median(ratios[1]));

    const std::size_t expected = before + static_cast<std::size_t>(2 * (kWarm + calls * rounds));
    const Clock::time_point waited = Clock::now();
    bool all = testing::WaitUntil([&] { return LinesIn(tailOut) >= expected; }, std::chrono::seconds(60));
    std::printf("items reaching loupe-tail LoupeLogger meanwhile: %zu of %zu, the last %.0f ms after the rounds\n",
                LinesIn(tailOut) - before, expected - before, Seconds(Clock::now() - waited) * 1000);

    // The same calls in process, on a service manager of this process (its own key, so the LoupeLogger
    // server keeps its source): what a call costs without the bus.
    ComPtr<StatusCallback> callback;
    ComPtr<IKelServiceManager> manager;
    ComPtr<IKelLoupeLogger> local;
    com::MakeObject(&callback, CLSID_KelLoupeLogger);
    hr = CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.Put()));
    Bstr key(u"Software\\Tessaly\\BenchLogger");
    if (FAILED(hr) || FAILED(hr = manager->Initialize(callback.get(), key.get())) || FAILED(hr = manager->Start()) ||
        FAILED(hr = com::CreateObject<logger::CoLoupeLogger>(nullptr, IID_PPV_ARGS(local.Put())))) {
      return Fail("in process", hr);
    }
    Clock::time_point localStart = Clock::now();
    for (int i = 0; i < calls; ++i) local->LogMessage(text.get());
    Clock::time_point localEnd = Clock::now();
    manager->Stop();
    manager->Terminate();
    std::printf("LogMessage in process, the same record and log work without the bus: %.0f calls/s\n",
                PerSecond(calls, localEnd - localStart));
    if (!all) status = 1;
    tail.Terminate();
  }
  CoUninitialize();
  return status;
}
