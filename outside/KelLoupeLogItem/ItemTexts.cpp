#include "outside/KelLoupeLogItem/ItemTexts.h"

namespace kel::logitem {

TextView ItemTexts::Get(Slot slot) const {
  if (lengths_[slot] == kNullTextLength) return std::nullopt;
  std::size_t offset = 0;
  for (unsigned i = 0; i < slot; ++i) {
    if (lengths_[i] != kNullTextLength) offset += lengths_[i];
  }
  return Chars().substr(offset, lengths_[slot]);
}

void ItemTexts::Set(Slot slot, TextView text) {
  std::u16string chars;
  std::array<std::uint32_t, kSlots> lengths;
  for (unsigned i = 0; i < kSlots; ++i) {
    TextView value = i == slot ? text : Get(static_cast<Slot>(i));
    lengths[i] = value ? static_cast<std::uint32_t>(value->size()) : kNullTextLength;
    if (value) chars += *value;
  }
  Store(chars);
  lengths_ = lengths;
}

void ItemTexts::Assign(std::u16string_view chars, const std::array<std::uint32_t, kSlots>& lengths) {
  Store(chars);
  lengths_ = lengths;
}

void ItemTexts::Store(std::u16string_view chars) {
  onHeap_ = chars.size() > kInlineChars;
  if (onHeap_) {
    heap_.assign(chars);
    return;
  }
  chars.copy(inline_, chars.size());
  size_ = chars.size();
}

}  // namespace kel::logitem
