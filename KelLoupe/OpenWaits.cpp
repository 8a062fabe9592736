#include "KelLoupe/OpenWaits.h"

namespace kel::loupe {

bool OpenWaits::Failed(const std::u16string& input, HRESULT hr, ULONGLONG nowMs) {
  std::lock_guard lock(mutex_);
  // Waits that ended without an open (the client gave up) go, so the table holds only those still tried.
  for (auto it = waits_.begin(); it != waits_.end();) {
    it = nowMs - it->second.lastMs > kRetryGapMs ? waits_.erase(it) : std::next(it);
  }
  auto [it, first] = waits_.try_emplace(input, Wait{hr, nowMs});
  if (first) return true;
  const bool repeat = it->second.hr == hr;
  it->second = {hr, nowMs};
  return !repeat;
}

void OpenWaits::Opened(const std::u16string& input) {
  std::lock_guard lock(mutex_);
  waits_.erase(input);
}

OpenWaits& TheOpenWaits() {
  static OpenWaits waits;
  return waits;
}

}  // namespace kel::loupe
