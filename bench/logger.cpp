// The test logger through the bus, in a private world with a private dbus-daemon: LogMessage calls a second
// from one client (through the interface's proxy, and late bound through IDispatch as loupe-log makes
// them), and the items a `loupe-tail LoupeLogger` running at the same time receives a second.
//
//   bench_logger [CALLS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "bench_logger: %s: 0x%08X %s\n", what, static_cast<unsigned>(hr),
               ToUtf8(com::LastActivationMessage()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  testing::PrivateWorld world;
  testing::PrivateBus bus(world);
  testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  bus.RegisterServer(testing::BinDir() / "LoupeLogger");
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

    const Bstr text(u"Disk almost full on /var: 97% used, 1.2 GB left");
    Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (FAILED(hr = logger->LogMessage(text.get()))) return Fail("LogMessage", hr);
    }
    Clock::time_point called = Clock::now();
    bool all = testing::WaitUntil([&] { return LinesIn(tailOut) >= before + calls; }, std::chrono::seconds(60));
    Clock::time_point shown = Clock::now();
    std::size_t received = LinesIn(tailOut) - before;

    ComPtr<IDispatch> dispatch = logger.As<IDispatch>();
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"LogMessage")};
    if (!dispatch || FAILED(hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return Fail("IDispatch", hr);
    Clock::time_point lateStart = Clock::now();
    for (int i = 0; i < calls; ++i) {
      if (FAILED(hr = com::InvokeByDispid(dispatch.get(), id, {Variant::Str(text.View())}))) {
        return Fail("Invoke", hr);
      }
    }
    Clock::time_point lateEnd = Clock::now();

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

    std::printf("LogMessage through the bus, one client, %d calls: %.0f calls/s\n", calls,
                calls / Seconds(called - start));
    std::printf("the same, late bound through IDispatch (as loupe-log): %.0f calls/s\n",
                calls / Seconds(lateEnd - lateStart));
    std::printf("items reaching loupe-tail LoupeLogger meanwhile: %zu of %d, %.0f items/s\n", received, calls,
                received / Seconds(shown - start));
    std::printf("LogMessage in process, the same record and log work without the bus: %.0f calls/s\n",
                calls / Seconds(localEnd - localStart));
    if (!all) status = 1;
    tail.Terminate();
  }
  CoUninitialize();
  return status;
}
