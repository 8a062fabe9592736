#pragma once
// One serialised item on its way to every reader: allocated once, shared by reference count, released by
// the last reader's writer.
#include <atomic>
#include <cstring>
#include <new>
#include <span>

#include "platform/win/WinTypes.h"

namespace kel::logsource {

class Message {
 public:
  // One allocation for the header and the bytes; null when memory is short. The caller holds one reference.
  static Message* Make(std::span<const BYTE> bytes, int references) {
    void* raw = ::operator new(sizeof(Message) + bytes.size(), std::nothrow);
    if (!raw) return nullptr;
    auto* m = new (raw) Message(bytes.size(), references);
    if (!bytes.empty()) std::memcpy(m->Data(), bytes.data(), bytes.size());
    return m;
  }
  // Sets the count before the message is shared (the publisher knows the readers only under its lock).
  void SetReferences(int references) { refs_.store(references, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~Message();
      ::operator delete(this);
    }
  }
  BYTE* Data() { return reinterpret_cast<BYTE*>(this + 1); }
  std::size_t Size() const { return size_; }

 private:
  Message(std::size_t size, int references) : refs_(references), size_(size) {}
  std::atomic<int> refs_;
  std::size_t size_;
};

}  // namespace kel::logsource
