/*
 * Runs a set of client threads against the shared server and tallies what each one receives. Each
 * thread enters its own apartment, attaches a CountingSink to the server's connection point,
 * connects under a claimed id and then pumps messages until the done flag is set. Clients'
 * constructor returns once every thread has connected, and its destructor sets the flag and joins
 * them. The remaining functions build the item to send and look up process ids and memory.
 */
#include "bench/oop_clients.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <fstream>

#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Variant.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"

namespace kel::bench {
namespace {

std::mutex g_turn;           // one client connects at a time, so the id it claims is the one it gets
// Lasts as long as the process, so a second Clients object claims on from where the first stopped.
std::atomic<LONG> g_nextId{0};

// One client thread: connects, then serves its sink until done.
void RunClient(CountingSink** out, std::atomic<int>* connected, std::atomic<bool>* done, bool measure) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    ComPtr<IKelLoupeOutOfProcServer> server;
    CoCreateInstance(CLSID_KelLoupeOutOfProcServer, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(server.Put()));
    ComPtr<CountingSink> sink;
    kel::com::MakeObject(&sink);
    sink->measure = measure;
    ComPtr<IConnectionPointContainer> container;
    server->QueryInterface(IID_PPV_ARGS(container.Put()));
    ComPtr<IConnectionPoint> point;
    container->FindConnectionPoint(DIID__IKelLoupeOutOfProcServerEvents, point.Put());
    DWORD cookie = 0;
    point->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
    LONG id = 0;
    {
      std::lock_guard lock(g_turn);
      // Stored before Connect, because Invoke answers a request for the client id from claim.
      sink->claim = ++g_nextId;
      server->Connect(kel::Bstr(u".").get(), kel::Bstr(u"Bench").get(), &id);
      if (id != sink->claim) std::fprintf(stderr, "bench_oop_server: got id %d, expected %d\n", id, sink->claim.load());
    }
    *out = sink.get();
    // Raised only after the sink's pointer is in its slot, so the constructor's wait ends with
    // every slot filled.
    ++*connected;
    while (!done->load()) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      // Wakes for a message or after 20 ms, which bounds how long an idle client takes to notice
      // done.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    server->Disconnect(id);
    point->Unadvise(cookie);
    *out = nullptr;
  }
  // The inner block has already released the interface pointers, which must go before the
  // apartment does.
  CoUninitialize();
}

}  // namespace

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

HRESULT CountingSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) {
  if (id == DISPID_OnGetClientID) {
    if (result) *result = kel::Variant::I4(claim.load());
    return S_OK;
  }
  if (id != DISPID_OnReceiveLogItem || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return S_OK;
  ComPtr<IKelLoupeLogItem> item;
  params->rgvarg[0].pdispVal->QueryInterface(IID_PPV_ARGS(item.Put()));
  LONG code32 = 0;
  if (item) item->get_Code32(&code32);
  // Status items leave here, before their FunctionName could be parsed as a time.
  if (code32 == KEL_STATUS_ITEM_CODE32) {
    ++statusItems;
    return S_OK;
  }
  if (measure && item) {
    kel::Bstr text;
    item->get_FunctionName(text.Put());
    // When measuring, FunctionName must hold a decimal NowNs value; a difference of 2,500,000 ns
    // is recorded as 2500 us.
    const double us = (NowNs() - std::stoll(kel::ToUtf8(text.View()))) / 1000.0;
    std::lock_guard lock(lock_);
    latenciesUs_.push_back(us);
  }
  // Counted after the latency is stored, so a reader who sees the new count can also take its
  // latency.
  ++items;
  return S_OK;
}

std::vector<double> CountingSink::TakeLatencies() {
  std::lock_guard lock(lock_);
  return std::move(latenciesUs_);
}

Clients::Clients(int count, bool measure) : sinks_(count, nullptr) {
  // The threads keep pointers into sinks_, which is sized beforehand and must not be resized while
  // they run.
  for (int i = 0; i < count; ++i) threads_.emplace_back(RunClient, &sinks_[i], &connected_, &done_, measure);
  while (connected_.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

Clients::~Clients() {
  done_ = true;
  for (auto& t : threads_) t.join();
}

ComPtr<IKelLoupeLogItem> BenchItem() {
  ComPtr<IKelLoupeLogItem> item;
  CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put()));
  item->put_Source(kel::Bstr(u"Bench").get());
  item->put_Description(kel::Bstr(kel::ToUtf16(std::string(300 - 60, 'x'))).get());  // about 300 bytes in all
  return item;
}

pid_t BusNamePid(const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 0;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::uint32_t pid = 0;
  // If the call fails, pid keeps its initial 0 and that is returned.
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", &error, &reply, "s", name) >= 0)
    sd_bus_message_read(reply, "u", &pid);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_unref(bus);
  return static_cast<pid_t>(pid);
}

// For a line such as "VmRSS:   1234 kB", dropping the six-character label lets stol skip the
// blanks and stop at the unit, giving 1234.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace kel::bench
