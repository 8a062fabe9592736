#pragma once
// The base of every object a HANDLE can name (event, semaphore, thread, file, pipe, ...).
// Shared ownership is real here: the handle table holds one reference, and every wait or read in progress
// holds another, so an object outlives a CloseHandle that races with a thread still using it.
#include <atomic>
#include <utility>

namespace kel::win {

class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject() = default;

  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Called once, by CloseHandle, when the handle that named the object is closed. Blocking operations in
  // progress on other threads must end promptly (a pipe read fails, for instance); the object itself stays
  // alive until their references are gone.
  virtual void OnHandleClosed() {}

 private:
  std::atomic<long> refs_{1};
};

// An owning reference to a kernel object. Move-first; copying adds a reference explicitly.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over the reference the caller holds.
  static Ref Adopt(T* p) { Ref r; r.p_ = p; return r; }
  // Adds a reference of its own.
  static Ref Share(T* p) { if (p) p->AddRef(); return Adopt(p); }

  Ref(const Ref& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& o) noexcept : p_(o.Detach()) {}
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { if (p_) p_->Release(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference up to the caller, who releases it.
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>::Adopt(new T(std::forward<Args>(args)...));
}

}  // namespace kel::win
