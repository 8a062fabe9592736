// The viewer's configuration file: whatever it reads, it can write, and reading that back gives the same
// configuration (load -> save -> load is a fixed point).
#include <cstdint>

#include "LoupeView/ConfigurationFile.h"
#include "platform/testing/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::view;
  QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  ViewerConfiguration loaded;
  if (ParseConfiguration(text, &loaded)) return 0;
  KEL_FUZZ_CHECK(!ConfigurationRefusal(loaded));
  ViewerConfiguration reloaded;
  KEL_FUZZ_CHECK(!ParseConfiguration(ConfigurationText(loaded), &reloaded));
  KEL_FUZZ_CHECK(reloaded == loaded);
  return 0;
}
