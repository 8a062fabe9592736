#pragma once
// An owned kernel handle, closed when the owner goes. Move-only.
#include <utility>

#include "platform/win/Handle.h"

namespace kel::win {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) Reset(o.Detach());
    return *this;
  }
  ~UniqueHandle() { Reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Gives the handle up to the caller, who closes it.
  HANDLE Detach() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (HANDLE old = std::exchange(h_, h == INVALID_HANDLE_VALUE ? nullptr : h)) CloseHandle(old);
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace kel::win
