// The poll adapter's hand-off: items per second a client thread takes with WaitForLogItem + PollLogItem,
// beside the rate at which the in-process monitor delivers the same stream to a sink of its own (on the
// binding thread's message loop). Both read a log source in this process over real pipes; the publisher
// keeps at most kWindow items ahead of the consumer, because the monitor ends its reader when more than
// 1024 items wait for delivery.
//
//   bench_poll --benchmark_counters_tabular=true
#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "outside/LogSource/LogSource.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Moniker.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupePoll.h"
#include "platform/testing/KitComponents.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/MessageQueue.h"

namespace {

using namespace kel;
constexpr int kBatch = 20000;
constexpr std::uint64_t kWindow = 512;

bool RegisterKit() {
  std::filesystem::path bin = testing::BinDir();
  std::vector<std::string> names = testing::KitComponentFiles();
  names.insert(names.end(), {"libKelLoupe.so", "libKelLoupePoll.so"});
  for (const std::string& name : names) {
    void* library = dlopen((bin / name).c_str(), RTLD_NOW | RTLD_LOCAL);  // kept: activation shares it
    auto reg = library ? reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllRegisterServer")) : nullptr;
    if (!reg || FAILED(reg())) {
      std::fprintf(stderr, "bench_poll: cannot register %s\n", name.c_str());
      return false;
    }
  }
  return true;
}

// A log source with a demo-sized item and a publisher thread that stays at most kWindow items ahead.
class Feed {
 public:
  explicit Feed(const char16_t* name) {
    logsource::LogSourceOptions options;
    options.source = name;
    options.readerQueue = 1 << 14;
    source_ = std::make_unique<logsource::LogSource>(options);
    com::MakeObject(&item_);
    item_->put_Source(Bstr(name).get());
    item_->put_FunctionName(Bstr(u"CDemoWorker::Step").get());
    item_->put_FileName(Bstr(u"DemoWorker.cpp").get());
    item_->put_Description(Bstr(u"Demo item: Slow response from settlement service").get());
    item_->Params().Add(Bstr(u"Seq").get(), Variant::I4(1));
    item_->Params().Add(Bstr(u"Host").get(), Variant::Str(u"charlie"));
    item_->Params().Add(Bstr(u"Load").get(), Variant::R8(2.5));
  }
  bool Start() { return SUCCEEDED(source_->Start()); }
  bool HasReader() const { return source_->ReaderCount() > 0; }

  // Publishes n more items on a thread of its own; consumed counts what the consumer has taken so far.
  std::thread Publish(int n, const std::atomic<std::uint64_t>& consumed) {
    return std::thread([this, n, &consumed] {
      for (int i = 0; i < n; ++i) {
        while (published_ - consumed.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
        source_->Publish(static_cast<IKelLoupeLogItem*>(item_.get()));
        ++published_;
      }
    });
  }

 private:
  std::unique_ptr<logsource::LogSource> source_;
  ComPtr<logitem::CoKelLoupeLogItem> item_;
  std::uint64_t published_ = 0;
};

void WaitForReader(const Feed& feed) {
  while (!feed.HasReader()) std::this_thread::yield();
}

void BM_PollAdapter(benchmark::State& state) {
  Feed feed(u"BenchPoll");
  ComPtr<IKelLoupePoll> poll;
  if (!feed.Start() ||
      FAILED(CoCreateInstance(CLSID_KelLoupePoll, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(poll.Put()))) ||
      FAILED(poll->Connect(Bstr(u".").get(), Bstr(u"BenchPoll").get(), 1))) {
    state.SkipWithError("cannot connect the poll adapter");
    return;
  }
  WaitForReader(feed);
  std::atomic<std::uint64_t> taken{0};
  for (auto _ : state) {
    std::thread publisher = feed.Publish(kBatch, taken);
    std::uint64_t goal = taken.load() + kBatch;
    while (taken.load(std::memory_order_relaxed) < goal) {
      LONG ready = 0;
      poll->WaitForLogItem(1000, &ready);
      ComPtr<IKelLoupeLogItem> item;
      while (SUCCEEDED(poll->PollLogItem(item.Put()))) taken.fetch_add(1, std::memory_order_release);
    }
    publisher.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(taken.load()));
  poll->Disconnect();
}
BENCHMARK(BM_PollAdapter)->UseRealTime()->Unit(benchmark::kMillisecond);

// The monitor's own delivery: a sink advised on this thread, fed inside its message loop.
class CountingSink final : public loupe::KelLoupeEventSink<CountingSink> {
 public:
  std::atomic<std::uint64_t> received{0};
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id == DISPID_OnReceiveLogItem) received.fetch_add(1, std::memory_order_release);
    return S_OK;
  }
};

void BM_MonitorSink(benchmark::State& state) {
  Feed feed(u"BenchSink");
  ComPtr<IKelLoupe> monitor;
  if (!feed.Start() || FAILED(CoGetObject(u"KelLoupeDll://./BenchSink", nullptr, IID_PPV_ARGS(monitor.Put())))) {
    state.SkipWithError("cannot bind the monitor");
    return;
  }
  ComPtr<CountingSink> sink;
  com::MakeObject(&sink);
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  monitor.As<IConnectionPointContainer>()->FindConnectionPoint(DIID__IKelLoupeEvents, point.Put());
  point->Advise(static_cast<IDispatch*>(sink.get()), &cookie);
  WaitForReader(feed);
  for (auto _ : state) {
    std::thread publisher = feed.Publish(kBatch, sink->received);
    std::uint64_t goal = sink->received.load() + kBatch;
    while (sink->received.load(std::memory_order_relaxed) < goal) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    publisher.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sink->received.load()));
  point->Unadvise(cookie);
}
BENCHMARK(BM_MonitorSink)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  testing::PrivateWorld world;
  if (!RegisterKit()) return 1;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CoUninitialize();
  return 0;
}
