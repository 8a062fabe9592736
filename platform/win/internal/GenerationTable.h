#pragma once
// A table of shared objects named by small opaque values (HANDLE, HWND): a slot index with a generation
// count, never an address, so a value that was closed (even when its slot is reused) is recognised as such
// instead of reaching freed memory. Values are shifted left by `Shift` bits so they never look like null or
// the small pseudo values the kit uses.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace kel::win {

template <class Ptr, unsigned Shift>
class GenerationTable {
 public:
  // The value naming the object, or 0 when the table is full.
  std::uintptr_t Insert(Ptr object) {
    std::lock_guard lock(mutex_);
    std::size_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = slots_.size();
      if (index >= kIndexMask) return 0;
      slots_.emplace_back();
    }
    slots_[index].object = std::move(object);
    return ((slots_[index].generation << kIndexBits) | (index + 1)) << Shift;
  }

  // A shared copy of the object the value names; empty when it names none.
  Ptr Find(std::uintptr_t value) {
    std::lock_guard lock(mutex_);
    Slot* s = Locate(value);
    return s ? s->object : Ptr();
  }

  // Takes the object out of the table (empty when the value names none). The caller lets it go, outside the
  // table's lock.
  Ptr Remove(std::uintptr_t value) {
    std::lock_guard lock(mutex_);
    Slot* s = Locate(value);
    if (!s) return Ptr();
    Ptr object = std::move(s->object);
    s->object = Ptr();
    ++s->generation;
    free_.push_back(static_cast<std::size_t>(s - slots_.data()));
    return object;
  }

 private:
  static constexpr std::uintptr_t kIndexBits = 20;
  static constexpr std::uintptr_t kIndexMask = (std::uintptr_t{1} << kIndexBits) - 1;
  static constexpr std::uintptr_t kShiftMask = (std::uintptr_t{1} << Shift) - 1;

  struct Slot {
    Ptr object;
    std::uintptr_t generation = 1;
  };

  Slot* Locate(std::uintptr_t v) {
    if (v == 0 || (v & kShiftMask) != 0) return nullptr;
    v >>= Shift;
    const std::uintptr_t index = v & kIndexMask;
    if (index == 0 || index > slots_.size()) return nullptr;
    Slot& s = slots_[index - 1];
    if (!s.object || s.generation != (v >> kIndexBits)) return nullptr;
    return &s;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
};

}  // namespace kel::win
