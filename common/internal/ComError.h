#pragma once
// The two exception kinds of the error frame besides a raised error object.
#include "platform/win/WinTypes.h"

namespace kel {

// The COM error exception: a plain HRESULT with no error object. The frame returns it unchanged and leaves
// the thread's error object as it was.
class ComError {
 public:
  explicit ComError(HRESULT hr) noexcept : hr_(hr) {}
  HRESULT Error() const noexcept { return hr_; }

 private:
  HRESULT hr_;
};

// A structured exception (access violation and the like) carried as a C++ exception. This platform has no
// structured exceptions, so nothing in the layer throws it; the frame still handles it for code that does.
class SE_Exception {
 public:
  explicit SE_Exception(DWORD code) noexcept : code_(code) {}
  DWORD Code() const noexcept { return code_; }

 private:
  DWORD code_;
};

}  // namespace kel
