// The log item's rebuild from a data-pipe message, through the kit's registered classes as a reader does it:
// any bytes rebuild or fail without fault, and the message an item rebuilt writes rebuilds to an item that
// writes the same message (load -> save -> load).
#include <cstdint>
#include <vector>

#include "common/KelMethod.h"
#include "platform/com/Apartment.h"
#include "platform/testing/Components.h"
#include "platform/testing/KitComponents.h"
#include "platform/testing/fuzz/FuzzCheck.h"
#include "protocol/LogItemMessage.h"
#include "protocol/LogItemRebuild.h"

namespace {

using kel::ComPtr;

constexpr CLSID kHarness = kel::MakeGuid("{7A1E0028-0000-4000-8000-000000000001}");

ComPtr<IKelLoupeLogItem> Rebuild(kel::loupe::LogItemRebuilder& rebuilder, const BYTE* bytes, std::size_t count) {
  ComPtr<IKelLoupeLogItem> item;
  kel::KelErrorContext ctx(kHarness, u"RunPipeThread");
  kel::KelDiscardingMethod(ctx, [&] {
    item = rebuilder.Rebuild(ctx, bytes, count);
    return S_OK;
  });
  return item;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KEL_FUZZ_CHECK(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  for (const std::string& file : kel::testing::KitComponentFiles())
    KEL_FUZZ_CHECK(SUCCEEDED(kel::testing::RegisterComponent(file)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kel::loupe::LogItemRebuilder rebuilder;  // one for the harness's life, as for a reader's
  rebuilder.Refresh();
  ComPtr<IKelLoupeLogItem> item = Rebuild(rebuilder, data, size);
  if (!item) return 0;
  std::vector<BYTE> message = kel::loupe::LogItemMessage(item.get());
  if (message.empty()) return 0;  // it does not fit a message
  ComPtr<IKelLoupeLogItem> again = Rebuild(rebuilder, message.data(), message.size());
  KEL_FUZZ_CHECK(again);
  KEL_FUZZ_CHECK(kel::loupe::LogItemMessage(again.get()) == message);
  return 0;
}
