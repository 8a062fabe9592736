#pragma once
// An owned handle that other threads may still read while its owner closes it: the value is read and
// cleared atomically, and a thread that reads it after the close holds a value the handle table refuses
// (ERROR_INVALID_HANDLE), never one that names another object.
#include <atomic>

#include "platform/win/Handle.h"

namespace kel::win {

class SharedHandle {
 public:
  SharedHandle() = default;
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;
  ~SharedHandle() { Close(); }

  void Reset(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) h = nullptr;
    if (HANDLE old = h_.exchange(h)) CloseHandle(old);
  }
  HANDLE get() const { return h_.load(); }
  explicit operator bool() const { return get() != nullptr; }
  // Gives the handle up to the caller, who closes it.
  HANDLE Detach() { return h_.exchange(nullptr); }
  void Close() { Reset(nullptr); }

 private:
  std::atomic<HANDLE> h_{nullptr};
};

}  // namespace kel::win
