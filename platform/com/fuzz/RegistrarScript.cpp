// The registrar script: any script is refused or run without fault, registering and then unregistering in
// the private registry, and every refusal says why.
#include <cstdint>
#include <string_view>

#include "platform/com/Registrar.h"
#include "platform/testing/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::com;
  std::string_view script(reinterpret_cast<const char*>(data), size);
  const Replacements replacements{{u"MODULE", u"/opt/loupe/lib/libKelFuzz.so"}};
  for (RegistrarMode mode : {RegistrarMode::Register, RegistrarMode::Unregister}) {
    std::u16string message;
    HRESULT hr = RunRegistrarScript(script, mode, replacements, &message);
    KEL_FUZZ_CHECK(SUCCEEDED(hr) || !message.empty());
  }
  return 0;
}
