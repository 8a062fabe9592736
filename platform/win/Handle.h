#pragma once
// The process's handle table. A HANDLE is a slot index with a generation count, never an object address, so a
// closed or stale handle is recognised (ERROR_INVALID_HANDLE) instead of reaching freed or reused memory.
#include "platform/win/internal/KernelObject.h"
#include "platform/win/WinTypes.h"

namespace kel::win {

// Enters the object into the table; the table keeps the reference it is given.
HANDLE InsertHandle(Ref<KernelObject> object);

// The object a handle names, with a reference for the caller; null with ERROR_INVALID_HANDLE when the
// handle is not open.
Ref<KernelObject> LookupHandle(HANDLE h);

void SetLastErrorInvalidHandle();

template <class T>
Ref<T> LookupHandleAs(HANDLE h) {
  Ref<KernelObject> o = LookupHandle(h);
  if (auto* t = dynamic_cast<T*>(o.get())) {
    o.Detach();
    return Ref<T>::Adopt(t);
  }
  if (o) SetLastErrorInvalidHandle();
  return {};
}

}  // namespace kel::win

// Removes the handle from the table, tells the object (OnHandleClosed) and drops the table's reference.
BOOL CloseHandle(HANDLE h);
