#pragma once
// A client that waits for a source (loupe-tail --wait-source or --retry, a script's loop) binds again and
// again while the source's pipe is not there. The error log gets the first failure of such a wait, not one
// record per try (some twenty a second, which would push real records out of a capped log). A failure to
// open the same input with the same result within kRetryGapMs of the one before belongs to the same wait;
// opening the input ends it.
#include <map>
#include <mutex>
#include <string>

#include "platform/win/WinTypes.h"

namespace kel::loupe {

class OpenWaits {
 public:
  static constexpr ULONGLONG kRetryGapMs = 2000;

  // True when the failure starts a wait (it is worth a record), false when it repeats the last one.
  bool Failed(const std::u16string& input, HRESULT hr, ULONGLONG nowMs);
  void Opened(const std::u16string& input);

 private:
  struct Wait {
    HRESULT hr;
    ULONGLONG lastMs;
  };
  std::mutex mutex_;
  std::map<std::u16string, Wait> waits_;  // guarded by mutex_; only inputs whose last open failed
};

// The process's, shared by every monitor it binds: each try of a wait is a new binding.
OpenWaits& TheOpenWaits();

}  // namespace kel::loupe
