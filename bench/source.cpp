// Source-side publishing: how many 300-byte items per second a log source delivers to one and to four
// readers that read as fast as they can, and what a Publish call costs the application; beside it, the same
// hand-off over a bare SOCK_SEQPACKET socket pair in the same run.
//
//   bench_source --benchmark_counters_tabular=true
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "outside/LogSource/LogSource.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/PipeConnection.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;
constexpr int kBatch = 20000;
constexpr std::size_t kMessage = 300;

// A raw data-pipe reader that counts messages, batching its reads as the kit's readers may.
class CountingReader {
 public:
  explicit CountingReader(const std::u16string& pipe) : connection_(win::PipeConnection::Connect(pipe)) {
    thread_ = std::thread([this] {
      std::vector<std::vector<BYTE>> buffers(64, std::vector<BYTE>(1024));
      std::vector<win::PipeMessage> slots(64);
      for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = {buffers[i].data(), 1024, 0, false};
      for (;;) {
        std::size_t n = 0;
        if (connection_.ReadMany(slots, &n) != ERROR_SUCCESS) return;
        received_.fetch_add(n, std::memory_order_release);
      }
    });
  }
  ~CountingReader() {
    connection_.Shutdown();
    thread_.join();
  }
  bool Connected() const { return connection_.IsOpen(); }
  std::uint64_t Received() const { return received_.load(std::memory_order_acquire); }

 private:
  win::PipeConnection connection_;
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

void WaitFor(const std::vector<std::unique_ptr<CountingReader>>& readers, std::uint64_t count) {
  for (auto& r : readers) {
    while (r->Received() < count) std::this_thread::yield();
  }
}

template <class PublishOne>
void RunPublish(benchmark::State& state, PublishOne publishOne) {
  testing::PrivateWorld world;
  logsource::LogSourceOptions options;
  options.source = u"Bench";
  options.readerQueue = 1 << 16;
  options.overflow = logsource::Overflow::DropReader;
  logsource::LogSource source(options);
  if (FAILED(source.Start())) {
    state.SkipWithError("cannot start the source");
    return;
  }
  std::vector<std::unique_ptr<CountingReader>> readers;
  for (int i = 0; i < state.range(0); ++i) readers.push_back(std::make_unique<CountingReader>(source.DataPipeName()));
  while (source.ReaderCount() < readers.size()) std::this_thread::yield();

  std::uint64_t total = 0;
  Clock::duration inPublish{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) publishOne(source);
    inPublish += Clock::now() - start;
    total += kBatch;
    WaitFor(readers, total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["publish_ns"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(inPublish).count()) /
      static_cast<double>(total);
  state.counters["dropped"] = static_cast<double>(source.Stats().droppedReaders);
  readers.clear();
  source.Stop();
}

void BM_PublishBytes(benchmark::State& state) {
  std::vector<BYTE> message(kMessage, 0x5A);
  RunPublish(state, [&](logsource::LogSource& s) { s.Publish(message); });
}
BENCHMARK(BM_PublishBytes)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same through a log item object: serialisation into the stack buffer included.
void BM_PublishItem(benchmark::State& state) {
  ComPtr<logitem::CoKelLoupeLogItem> item;
  com::MakeObject(&item);
  item->put_Source(Bstr(u"Bench").get());
  item->put_FunctionName(Bstr(u"CBench::Run").get());
  item->put_FileName(Bstr(u"bench.cpp").get());
  item->put_Description(Bstr(std::u16string(80, u'd')).get());
  item->Params().Add(Bstr(u"n").get(), Variant::I4(1));
  item->Params().Add(Bstr(u"text").get(), Variant::Str(u"some text"));
  item->Params().Add(Bstr(u"x").get(), Variant::R8(2.5));
  RunPublish(state, [&](logsource::LogSource& s) { s.Publish(static_cast<IKelLoupeLogItem*>(item.get())); });
}
BENCHMARK(BM_PublishItem)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Nobody reading: the floor of what publishing costs the application.
void BM_PublishNoReader(benchmark::State& state) {
  testing::PrivateWorld world;
  logsource::LogSourceOptions options;
  options.source = u"Idle";
  logsource::LogSource source(options);
  if (FAILED(source.Start())) {
    state.SkipWithError("cannot start the source");
    return;
  }
  std::vector<BYTE> message(kMessage, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(source.Publish(message));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishNoReader);

// The bare socket: one send per message to one reader that receives one message per call.
void BM_RawSocket(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    BYTE buffer[1024];
    while (::recv(fds[1], buffer, sizeof buffer, 0) > 0) received.fetch_add(1, std::memory_order_release);
  });
  std::vector<BYTE> message(kMessage, 0x5A);
  std::uint64_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) ::send(fds[0], message.data(), message.size(), MSG_NOSIGNAL);
    total += kBatch;
    while (received.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  ::shutdown(fds[0], SHUT_RDWR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_RawSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
