#pragma once
// A held interface reference. Move-first: copying is allowed but adding a reference by hand reads as such
// (ComPtr<T>::Share). Whoever receives an interface pointer through an out-parameter owns it (&p / Put()).
#include <utility>

#include "platform/com/Unknown.h"

namespace kel {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes over a reference the caller already owns.
  static ComPtr Adopt(T* p) { ComPtr r; r.p_ = p; return r; }
  // Adds a reference of its own.
  static ComPtr Share(T* p) { if (p) p->AddRef(); return Adopt(p); }

  ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(ComPtr<U>&& o) noexcept : p_(o.Detach()) {}
  ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }
  ComPtr& operator=(std::nullptr_t) noexcept { Reset(); return *this; }
  ~ComPtr() { Reset(); }

  T* get() const { return p_; }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  void Reset() { if (T* p = std::exchange(p_, nullptr)) p->Release(); }
  // Gives the reference up to the caller, who releases it.
  T* Detach() { return std::exchange(p_, nullptr); }
  // Releases what is held and gives the address for an out-parameter.
  T** Put() { Reset(); return &p_; }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  // Hands a new reference to an out-parameter.
  HRESULT CopyTo(T** out) const {
    if (!out) return E_POINTER;
    *out = p_;
    if (p_) p_->AddRef();
    return S_OK;
  }

  template <class U>
  HRESULT As(ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(__uuidof(U), out->PutVoid());
  }
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> r;
    if (p_) p_->QueryInterface(__uuidof(U), r.PutVoid());
    return r;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

namespace com {
using kel::ComPtr;
}

}  // namespace kel
