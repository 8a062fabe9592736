#pragma once
// Events: manual-reset (stays signalled until ResetEvent, releases every waiter) and auto-reset (releases one
// waiter, then resets). Unnamed only.
#include "platform/win/internal/Waitable.h"
#include "platform/win/WinTypes.h"

namespace kel::win {

class Event final : public Waitable {
 public:
  Event(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}
  void Set();
  void Reset();

 private:
  bool IsSignalledLocked(std::uint32_t) const override { return signalled_; }
  void AcquireLocked() override {
    if (!manual_) signalled_ = false;
  }

  const bool manual_;
  bool signalled_;
};

}  // namespace kel::win

// name must be null or empty: a named event would be shared across processes, which this layer does not
// offer, so asking for one fails (ERROR_NOT_SUPPORTED) instead of silently handing out a private event.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
