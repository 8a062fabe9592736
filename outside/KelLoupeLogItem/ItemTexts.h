#pragma once
// The five string properties of a log item, kept in one allocation: an item is made for every message a
// monitor reads, and a string of its own per property would cost an allocation and a release each.
#include <array>
#include <cstdint>
#include <string>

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
  std::u16string chars_;
  std::array<std::uint32_t, kSlots> lengths_{kNullTextLength, kNullTextLength, kNullTextLength, kNullTextLength,
                                             kNullTextLength};
};

}  // namespace kel::logitem
