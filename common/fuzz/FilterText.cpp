// The filter text: any text parses, and only its first 127 characters decide which items pass. The first six
// bytes are an item's category, severity and code; the rest is the text (UTF-16 code units).
#include <cstdint>
#include <cstring>
#include <string>

#include "common/FilterRecord.h"
#include "platform/testing/fuzz/CodeUnits.h"
#include "platform/testing/fuzz/FuzzCheck.h"

namespace {

bool Accepts(std::u16string_view text, SHORT category, SHORT severity, SHORT code) {
  kel::loupe::FilterRecord filter = kel::loupe::ParseFilterText(text);
  return kel::loupe::FilterAccepts(
      filter, [&] { return std::optional<SHORT>(category); }, [&] { return std::optional<SHORT>(severity); },
      [&] { return std::optional<SHORT>(code); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  SHORT item[3];
  std::memcpy(item, data, sizeof item);
  std::u16string text = kel::fuzz::CodeUnits(data + 6, size - 6);
  std::u16string_view head = std::u16string_view(text).substr(0, kel::loupe::kFilterTextLimit);
  KEL_FUZZ_CHECK(Accepts(head, item[0], item[1], item[2]) == Accepts(text, item[0], item[1], item[2]));
  return 0;
}
