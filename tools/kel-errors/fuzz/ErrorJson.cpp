// The JSON line behind kel-errors: any line becomes text for a person without fault, and any bytes the
// writer quotes read back whole.
#include <cstdint>
#include <string>

#include "outside/KelServiceManager/Json.h"
#include "platform/testing/fuzz/FuzzCheck.h"
#include "tools/kel-errors/RecordText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::errorlog;
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string text = RecordToText(line);
  KEL_FUZZ_CHECK(!text.empty() && text.back() == '\n');

  std::string quoted;
  AppendJsonString(quoted, line);
  std::optional<JsonValue> back = ParseJson(quoted);
  KEL_FUZZ_CHECK(back && back->kind == JsonValue::Kind::String && back->text == line);
  return 0;
}
