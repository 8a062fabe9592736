#pragma once
// A harness's input read as UTF-16 code units, as a client hands text to the kit (an odd last byte is left
// out). Any unit may come, lone surrogates and zeros included.
#include <cstdint>
#include <cstring>
#include <string>

namespace kel::fuzz {

inline std::u16string CodeUnits(const std::uint8_t* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * 2);
  return text;
}

}  // namespace kel::fuzz
