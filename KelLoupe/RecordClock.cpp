/*
 * Subtracts two times of day field by field, each borrowing from the next larger one, to give the
 * seconds from start to now.
 */
#include "KelLoupe/RecordClock.h"

namespace kel::loupe {

std::uint32_t ElapsedSecondsByTimeOfDay(TimeOfDay now, TimeOfDay start) {
  using u16 = std::uint16_t;
  u16 h = static_cast<u16>(now.hour - start.hour);
  if (now.hour < start.hour) h = static_cast<u16>(h + 24);
  u16 m, s;
  if (now.minute >= start.minute) {
    m = static_cast<u16>(now.minute - start.minute);
  } else {
    // Zero hours lend nothing: 10:50 to 10:20 keeps h at 0 and gives m = 30.
    if (h != 0) h = static_cast<u16>(h - 1);
    m = static_cast<u16>(now.minute - start.minute + 60);
  }
  if (now.second >= start.second) {
    s = static_cast<u16>(now.second - start.second);
  } else {
    if (m != 0) m = static_cast<u16>(m - 1);
    s = static_cast<u16>(now.second - start.second + 60);
  }
  return (static_cast<std::uint32_t>(h) * 60 + m) * 60 + s;
}

}  // namespace kel::loupe
