#pragma once
// A kernel object that ReadFile and WriteFile reach: a file or an end of a pipe.
#include "platform/win/internal/KernelObject.h"
#include "platform/win/WinTypes.h"

namespace kel::win {

class IoObject : public KernelObject {
 public:
  // Both return FALSE with the last error set on failure; *done is always written.
  virtual BOOL Read(void* buffer, DWORD size, DWORD* done) = 0;
  virtual BOOL Write(const void* data, DWORD size, DWORD* done) = 0;
  // The descriptor to poll for readability, or -1; it stays owned by the object.
  virtual int Descriptor() const { return -1; }
};

}  // namespace kel::win
