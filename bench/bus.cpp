// Calls over the bus, on a private dbus-daemon: a proxy method call carrying a 300-character string to the
// test local server, beside a bare sd-bus method call of the same payload through the same daemon; and
// one-way events into a client sink, beside bare sd-bus signals. Each pair is measured in turn three times and
// the best round of each counts, so that load from elsewhere on a shared machine skews the ratio less.
// Prints each rate and the ratios.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bare_bus.h"
#include "platform/bus/testserver/BusTestInterfaces.h"
#include "platform/bus/testserver/CountingSink.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/MessageQueue.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 20000;
constexpr int kEvents = 50000;
constexpr int kRounds = 3;
const std::string kPayload(300, 'x');

// Converting to seconds as a double keeps the fraction: 20000 calls in 0.5 s give 40000 per
// second.
double PerSecond(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

// Runs inside sd_bus_process on the thread that owns the counter, so a plain int is enough.
// Returning 0 reports success without stopping further handlers.
int CountSignal(sd_bus_message*, void* count, sd_bus_error*) {
  ++*static_cast<int*>(count);
  return 0;
}

double BareSignalRate() {
  sd_bus* bus = nullptr;
  sd_bus_open_user(&bus);
  int received = 0;
  sd_bus_match_signal(bus, nullptr, kel::bench::kBareName, "/bench", "org.kel.Bench", "Note", CountSignal, &received);
  const auto start = Clock::now();
  sd_bus_call_method_async(bus, nullptr, kel::bench::kBareName, "/bench", "org.kel.Bench", "Signals", nullptr, nullptr,
                           "i", kEvents);
  while (received < kEvents) {
    if (sd_bus_process(bus, nullptr) > 0) continue;
    sd_bus_wait(bus, 1000000);
  }
  const double rate = PerSecond(kEvents, Clock::now() - start);
  sd_bus_flush_close_unref(bus);
  return rate;
}

}  // namespace

int main() {
  kel::testing::PrivateWorld world;
  kel::testing::PrivateBus bus(world);
  bus.RegisterServer(kel::testing::BinDir() / "kel-bus-test-server");
  kel::bench::BareBusPeer bare(kPayload);

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  kel::ComPtr<IKelBusTestHub> hub;
  if (FAILED(CoCreateInstance(CLSID_KelBusTestHub, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(hub.Put())))) {
    std::fprintf(stderr, "bench_bus: cannot create the test hub\n");
    return 1;
  }
  const kel::Bstr payload(std::u16string(kPayload.begin(), kPayload.end()));
  kel::Bstr echoed;
  for (int i = 0; i < 200; ++i) hub->Echo(payload.get(), echoed.Put());  // warm both paths
  kel::bench::BareCallRate("Echo", kPayload, kCalls);

  double proxyCalls = 0, bareCalls = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) hub->Echo(payload.get(), echoed.Put());
    proxyCalls = std::max(proxyCalls, PerSecond(kCalls, Clock::now() - start));
    bareCalls = std::max(bareCalls, kel::bench::BareCallRate("Echo", kPayload, kCalls));
  }

  CountingSink sink;
  kel::ComPtr<IConnectionPointContainer> container;
  kel::ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  hub.As(&container);
  container->FindConnectionPoint(DIID__IKelBusTestEvents, point.Put());
  point->Advise(&sink, &cookie);
  double proxyEvents = 0, bareSignals = 0;
  for (int round = 0; round < kRounds; ++round) {
    sink.count = 0;
    const auto eventStart = Clock::now();
    hub->Fire(kEvents, payload.get());  // one-way events come in before its reply
    while (sink.count < kEvents) kel::win::ServeIncoming(1000);
    proxyEvents = std::max(proxyEvents, PerSecond(kEvents, Clock::now() - eventStart));
    bareSignals = std::max(bareSignals, BareSignalRate());
  }
  point->Unadvise(cookie);

  std::printf("proxy call, 300-character string:   %10.0f round trips/s\n", proxyCalls);
  std::printf("bare sd-bus call, same payload:     %10.0f round trips/s\n", bareCalls);
  std::printf("ratio proxy/bare calls: %.2f\n", proxyCalls / bareCalls);
  std::printf("one-way events into a client sink:  %10.0f events/s\n", proxyEvents);
  std::printf("bare sd-bus signals, same payload:  %10.0f signals/s\n", bareSignals);
  std::printf("ratio proxy/bare events: %.2f\n", proxyEvents / bareSignals);

  point.Reset();
  container.Reset();
  hub.Reset();
  CoUninitialize();
  return 0;
}
