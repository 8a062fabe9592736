#include "platform/win/Handle.h"

#include "platform/win/internal/GenerationTable.h"

#include "platform/win/LastError.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

// Values shifted by 2 look like aligned pointers and never collide with INVALID_HANDLE_VALUE or null.
using HandleTable = GenerationTable<Ref<KernelObject>, 2>;

HandleTable& Table() {
  static auto* table = new HandleTable;  // never destroyed: handles may be closed from static destructors
  return *table;
}

}  // namespace

void SetLastErrorInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE InsertHandle(Ref<KernelObject> object) {
  HANDLE h = reinterpret_cast<HANDLE>(Table().Insert(std::move(object)));
  if (!h) SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  return h;
}

Ref<KernelObject> LookupHandle(HANDLE h) {
  Ref<KernelObject> o = Table().Find(reinterpret_cast<std::uintptr_t>(h));
  if (!o) SetLastErrorInvalidHandle();
  return o;
}

}  // namespace kel::win

BOOL CloseHandle(HANDLE h) {
  kel::win::Ref<kel::win::KernelObject> o = kel::win::Table().Remove(reinterpret_cast<std::uintptr_t>(h));
  if (!o) return kel::win::Fail(ERROR_INVALID_HANDLE);
  o->OnHandleClosed();
  return TRUE;
}
