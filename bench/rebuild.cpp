// Rebuilding one 300-byte data-pipe message into a log item: on its own (a fresh stream buffer, the class-id
// check, the object loader), and as a monitor's reader does it, through one rebuilder for every message.
// The components are registered into a private registry first, so this measures the activation path a
// running monitor takes.
//
//   bench_rebuild
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "common/KelMethod.h"
#include "protocol/LogItemMessage.h"
#include "protocol/LogItemRebuild.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"

namespace {

std::vector<BYTE> Message300() {
  kel::ComPtr<IKelLoupeLogItem> item;
  CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put()));
  std::vector<BYTE> bytes;
  for (std::size_t length = 1; bytes.size() < 300; ++length) {
    kel::Bstr description(std::u16string(length, u'x'));
    item->put_Description(description.get());
    bytes = kel::loupe::LogItemMessage(item.get());
  }
  return bytes;
}

void BM_RebuildLogItem(benchmark::State& state) {
  kel::testing::PrivateWorld world;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  kel::testing::RegisterKitComponents();
  std::vector<BYTE> message = Message300();
  state.counters["bytes"] = static_cast<double>(message.size());
  kel::KelErrorContext ctx(GUID_NULL, u"RunPipeThread");
  for (auto _ : state) {
    kel::KelMethod(ctx, [&] {
      kel::ComPtr<IKelLoupeLogItem> item = kel::loupe::RebuildLogItem(ctx, message.data(), message.size());
      benchmark::DoNotOptimize(item.get());
      return S_OK;
    });
  }
  state.SetItemsProcessed(state.iterations());
  CoUninitialize();
}
BENCHMARK(BM_RebuildLogItem);

// The same message through one reader's rebuilder, refreshed every 32 messages as a reader taking full
// batches does.
void BM_RebuildWithReaderRebuilder(benchmark::State& state) {
  kel::testing::PrivateWorld world;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  kel::testing::RegisterKitComponents();
  std::vector<BYTE> message = Message300();
  kel::KelErrorContext ctx(GUID_NULL, u"RunPipeThread");
  kel::loupe::LogItemRebuilder rebuilder;
  std::size_t n = 0;
  for (auto _ : state) {
    if (n++ % 32 == 0) rebuilder.Refresh();
    kel::KelMethod(ctx, [&] {
      kel::ComPtr<IKelLoupeLogItem> item = rebuilder.Rebuild(ctx, message.data(), message.size());
      benchmark::DoNotOptimize(item.get());
      return S_OK;
    });
  }
  state.SetItemsProcessed(state.iterations());
  CoUninitialize();
}
BENCHMARK(BM_RebuildWithReaderRebuilder);

}  // namespace

BENCHMARK_MAIN();
