// The error object's persisted form: any bytes load or fail without fault, and an object that loaded saves
// what loads back to the same object (load -> save -> load saves the same bytes).
#include <cstdint>
#include <vector>

#include "common/CoKelErrorInfo.h"
#include "platform/com/MemoryStream.h"
#include "platform/testing/fuzz/FuzzCheck.h"

namespace {

using kel::ComPtr;
using kel::com::MemoryStream;
using kel::CoKelErrorInfo;

// The object loaded from bytes, or null when they do not load.
ComPtr<CoKelErrorInfo> Load(std::vector<BYTE> bytes) {
  ComPtr<CoKelErrorInfo> error;
  KEL_FUZZ_CHECK(SUCCEEDED(CoKelErrorInfo::Create(&error)));
  ComPtr<MemoryStream> stream;
  KEL_FUZZ_CHECK(SUCCEEDED(kel::com::MakeObject(&stream, std::make_shared<MemoryStream::Bytes>(std::move(bytes)))));
  if (FAILED(error->Load(stream.get()))) return nullptr;
  return error;
}

std::vector<BYTE> Save(CoKelErrorInfo* error) {
  ComPtr<MemoryStream> stream;
  KEL_FUZZ_CHECK(SUCCEEDED(kel::com::MakeObject(&stream)));
  KEL_FUZZ_CHECK(SUCCEEDED(error->Save(stream.get(), TRUE)));
  auto content = stream->Content();
  return {content.begin(), content.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ComPtr<CoKelErrorInfo> loaded = Load({data, data + size});
  if (!loaded) return 0;
  std::vector<BYTE> saved = Save(loaded.get());
  ComPtr<CoKelErrorInfo> reloaded = Load(saved);
  KEL_FUZZ_CHECK(reloaded);
  KEL_FUZZ_CHECK(Save(reloaded.get()) == saved);
  return 0;
}
