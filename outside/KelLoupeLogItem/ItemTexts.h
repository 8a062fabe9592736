#pragma once
// The five string properties of a log item, kept together: an item is made for every message a monitor
// reads, and a string of its own per property would cost an allocation and a release each. Strings as long
// as a typical item's live inside the item itself; longer ones take one allocation for all five.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "outside/KelLoupeLogItem/LogItemFormat.h"

namespace kel::logitem {

class ItemTexts {
 public:
  enum Slot : unsigned { kServer, kSource, kFileName, kFunctionName, kDescription, kSlots };

  // Valid until the next change.
  TextView Get(Slot slot) const;
  // The other strings are kept; text may be a view of this object's own strings.
  void Set(Slot slot, TextView text);
  // All five at once: the characters of every non-null string back to back, and each string's length
  // (kNullTextLength for a null one) in slot order.
  void Assign(std::u16string_view chars, const std::array<std::uint32_t, kSlots>& lengths);

 private:
  // Room for a typical item's strings (an 80-character description, names of a few dozen characters).
  static constexpr std::size_t kInlineChars = 160;
  std::u16string_view Chars() const {
    return onHeap_ ? std::u16string_view(heap_) : std::u16string_view(inline_, size_);
  }
  void Store(std::u16string_view chars);

  char16_t inline_[kInlineChars];
  std::size_t size_ = 0;  // of inline_
  bool onHeap_ = false;
  std::u16string heap_;
  std::array<std::uint32_t, kSlots> lengths_{kNullTextLength, kNullTextLength, kNullTextLength, kNullTextLength,
                                             kNullTextLength};
};

}  // namespace kel::logitem
