#pragma once
// The items loupe-source publishes: from a line of input, or the n-th item of the synthetic demo stream.
#include <cstdint>
#include <string_view>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "tools/loupe-source/SourceLine.h"

namespace kel::tools {

// Rewrites every field of item (Server stays null, for the out-of-process monitor to fill; Time is now).
void FillLineItem(logitem::CoKelLoupeLogItem* item, const SourceLine& line, std::u16string_view source);

// The n-th demo item: severities 0-3, categories and codes that vary, and four parameters, the first of which
// ("Seq", VT_I4) is n, so a reader can check that nothing was lost or reordered.
void FillDemoItem(logitem::CoKelLoupeLogItem* item, std::uint64_t n, std::u16string_view source);

}  // namespace kel::tools
