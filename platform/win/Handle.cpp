#include "win/Handle.h"

#include <mutex>
#include <vector>

#include "win/LastError.h"
#include "win/WinError.h"

namespace kel::win {
namespace {

// Handle value = (generation << 20) | (index + 1), shifted left by 2 so values look like aligned pointers and
// never collide with INVALID_HANDLE_VALUE or null.
constexpr std::uintptr_t kIndexBits = 20;
constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;

struct Slot {
  KernelObject* object = nullptr;
  std::uintptr_t generation = 1;
};

class HandleTable {
 public:
  HANDLE Insert(KernelObject* o) {
    std::lock_guard lock(mutex_);
    std::size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = slots_.size();
      if (index >= kIndexMask) return nullptr;
      slots_.emplace_back();
    }
    slots_[index].object = o;
    return Encode(index, slots_[index].generation);
  }

  Ref<KernelObject> Lookup(HANDLE h) {
    std::lock_guard lock(mutex_);
    Slot* s = Find(h);
    return s ? Ref<KernelObject>::Share(s->object) : Ref<KernelObject>{};
  }

  KernelObject* Remove(HANDLE h) {
    std::lock_guard lock(mutex_);
    Slot* s = Find(h);
    if (!s) return nullptr;
    KernelObject* o = s->object;
    s->object = nullptr;
    ++s->generation;
    free_.push_back(static_cast<std::size_t>(s - slots_.data()));
    return o;
  }

 private:
  static HANDLE Encode(std::size_t index, std::uintptr_t generation) {
    std::uintptr_t v = ((generation << kIndexBits) | (index + 1)) << 2;
    return reinterpret_cast<HANDLE>(v);
  }

  Slot* Find(HANDLE h) {
    auto v = reinterpret_cast<std::uintptr_t>(h);
    if (v == 0 || (v & 3) != 0) return nullptr;
    v >>= 2;
    std::uintptr_t index = (v & kIndexMask);
    if (index == 0 || index > slots_.size()) return nullptr;
    Slot& s = slots_[index - 1];
    if (s.object == nullptr || s.generation != (v >> kIndexBits)) return nullptr;
    return &s;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
};

HandleTable& Table() {
  static auto* table = new HandleTable;  // never destroyed: handles may be closed from static destructors
  return *table;
}

}  // namespace

void SetLastErrorInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE InsertHandle(Ref<KernelObject> object) {
  KernelObject* o = object.Detach();
  HANDLE h = Table().Insert(o);
  if (!h) {
    o->Release();
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  }
  return h;
}

Ref<KernelObject> LookupHandle(HANDLE h) {
  Ref<KernelObject> o = Table().Lookup(h);
  if (!o) SetLastErrorInvalidHandle();
  return o;
}

}  // namespace kel::win

BOOL CloseHandle(HANDLE h) {
  kel::win::KernelObject* o = kel::win::Table().Remove(h);
  if (!o) return kel::win::Fail(ERROR_INVALID_HANDLE);
  o->OnHandleClosed();
  o->Release();
  return TRUE;
}
