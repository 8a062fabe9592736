#pragma once
// When a record file has run for three hours. Only the time of day counts, in unsigned 16-bit arithmetic,
// exactly as recorded files have always been rotated: a gap of more than a day counts by the clock alone.
#include <cstdint>

namespace kel::loupe {

struct TimeOfDay {
  std::uint16_t hour, minute, second;
};

std::uint32_t ElapsedSecondsByTimeOfDay(TimeOfDay now, TimeOfDay start);

inline bool RecordFileDue(TimeOfDay now, TimeOfDay start) { return ElapsedSecondsByTimeOfDay(now, start) >= 10800; }

}  // namespace kel::loupe
