#include "outside/KelLoupeLogItem/ItemTexts.h"

namespace kel::logitem {

TextView ItemTexts::Get(Slot slot) const {
  if (lengths_[slot] == kNullTextLength) return std::nullopt;
  std::size_t offset = 0;
  for (unsigned i = 0; i < slot; ++i) {
    if (lengths_[i] != kNullTextLength) offset += lengths_[i];
  }
  return std::u16string_view(chars_).substr(offset, lengths_[slot]);
}

void ItemTexts::Set(Slot slot, TextView text) {
  std::u16string chars;
  std::array<std::uint32_t, kSlots> lengths;
  for (unsigned i = 0; i < kSlots; ++i) {
    TextView value = i == slot ? text : Get(static_cast<Slot>(i));
    lengths[i] = value ? static_cast<std::uint32_t>(value->size()) : kNullTextLength;
    if (value) chars += *value;
  }
  chars_ = std::move(chars);
  lengths_ = lengths;
}

void ItemTexts::Assign(std::u16string_view chars, const std::array<std::uint32_t, kSlots>& lengths) {
  chars_.assign(chars);
  lengths_ = lengths;
}

}  // namespace kel::logitem
