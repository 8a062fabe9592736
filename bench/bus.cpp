// Calls over the bus, on a private dbus-daemon: a proxy method call carrying a 300-character string to the
// test local server, beside a bare sd-bus method call of the same payload through the same daemon; and
// one-way events into a client sink, beside bare sd-bus signals. Each pair is measured in turn three times and
// the best round of each counts, so that load from elsewhere on a shared machine skews the ratio less.
// Prints each rate and the ratios.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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

double PerSecond(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

// The bare server: its own connection, one method that echoes its string, and a method that emits n signals.
int BareEcho(sd_bus_message* m, void*, sd_bus_error*) {
  const char* s = nullptr;
  if (sd_bus_message_read(m, "s", &s) < 0) return -EINVAL;
  return sd_bus_reply_method_return(m, "s", s);
}

int BareSignals(sd_bus_message* m, void*, sd_bus_error*) {
  int n = 0;
  if (sd_bus_message_read(m, "i", &n) < 0) return -EINVAL;
  sd_bus* bus = sd_bus_message_get_bus(m);
  for (int i = 0; i < n; ++i) sd_bus_emit_signal(bus, "/bench", "org.kel.Bench", "Note", "s", kPayload.c_str());
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kBareVtable[] = {SD_BUS_VTABLE_START(0),
                                     SD_BUS_METHOD("Echo", "s", "s", BareEcho, 0),
                                     SD_BUS_METHOD("Signals", "i", "", BareSignals, 0),
                                     SD_BUS_VTABLE_END};

std::atomic<bool> g_stop{false};

void RunBareServer(std::atomic<bool>* ready) {
  sd_bus* bus = nullptr;
  sd_bus_open_user(&bus);
  sd_bus_add_object_vtable(bus, nullptr, "/bench", "org.kel.Bench", kBareVtable, nullptr);
  sd_bus_request_name(bus, "org.kel.BareBench", 0);
  *ready = true;
  while (!g_stop) {
    if (sd_bus_process(bus, nullptr) > 0) continue;
    sd_bus_wait(bus, 100000);
  }
  sd_bus_flush_close_unref(bus);
}

double BareCalls() {
  sd_bus* bus = nullptr;
  sd_bus_open_user(&bus);
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus, "org.kel.BareBench", "/bench", "org.kel.Bench", "Echo", nullptr, &reply, "s", kPayload.c_str());
    sd_bus_message_unref(reply);
  }
  const double rate = PerSecond(kCalls, Clock::now() - start);
  sd_bus_flush_close_unref(bus);
  return rate;
}

int CountSignal(sd_bus_message*, void* count, sd_bus_error*) {
  ++*static_cast<int*>(count);
  return 0;
}

double BareSignalRate() {
  sd_bus* bus = nullptr;
  sd_bus_open_user(&bus);
  int received = 0;
  sd_bus_match_signal(bus, nullptr, "org.kel.BareBench", "/bench", "org.kel.Bench", "Note", CountSignal, &received);
  const auto start = Clock::now();
  sd_bus_call_method_async(bus, nullptr, "org.kel.BareBench", "/bench", "org.kel.Bench", "Signals", nullptr, nullptr,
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
  std::atomic<bool> ready{false};
  std::thread bare(RunBareServer, &ready);
  while (!ready) std::this_thread::yield();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  kel::ComPtr<IKelBusTestHub> hub;
  if (FAILED(CoCreateInstance(CLSID_KelBusTestHub, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(hub.Put())))) {
    std::fprintf(stderr, "bench_bus: cannot create the test hub\n");
    return 1;
  }
  const kel::Bstr payload(std::u16string(kPayload.begin(), kPayload.end()));
  kel::Bstr echoed;
  for (int i = 0; i < 200; ++i) hub->Echo(payload.get(), echoed.Put());  // warm both paths
  BareCalls();

  double proxyCalls = 0, bareCalls = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) hub->Echo(payload.get(), echoed.Put());
    proxyCalls = std::max(proxyCalls, PerSecond(kCalls, Clock::now() - start));
    bareCalls = std::max(bareCalls, BareCalls());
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
  g_stop = true;
  bare.join();
  return 0;
}
