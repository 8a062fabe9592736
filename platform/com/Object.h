#pragma once
// The object-implementation helper: atomic reference count, QueryInterface over the listed interfaces and
// the chains they extend, FinalConstruct/FinalRelease, aggregation where a class allows it, and one module
// lock per living object.
//
//   class CoThing final : public kel::com::Object<CoThing, IThing, IPersistStream> { ... };
//   kel::com::ComPtr<IThing> p; HRESULT hr = kel::com::CreateObject<CoThing>(nullptr, IID_PPV_ARGS(p.Put()));
//
// A class may define `HRESULT FinalConstruct()` (runs after construction, with one reference held; a failure
// destroys the object), `void FinalRelease()` (runs before destruction), `static constexpr bool kAggregatable`
// (default false) and `HRESULT QueryExtraInterface(REFIID, void**)` for interfaces reached another way
// (for example IMarshal delegated to the free-threaded marshaler).
#include <atomic>
#include <new>
#include <type_traits>

#include "platform/com/ComPtr.h"
#include "platform/com/Module.h"
#include "platform/com/Unknown.h"

namespace kel::com {

namespace detail {
template <class Itf, class Self>
bool FindInChain(Self* self, REFIID riid, void** ppv) {
  if constexpr (std::is_void_v<Itf>) {
    return false;
  } else {
    if (riid == __uuidof(Itf)) {
      *ppv = static_cast<Itf*>(self);
      return true;
    }
    using Base = typename Itf::BaseInterface;
    if constexpr (!std::is_void_v<Base> && !std::is_same_v<Base, IUnknown>) {
      return FindInChain<Base>(static_cast<Itf*>(self), riid, ppv);
    }
    return false;
  }
}

template <class T>
concept HasFinalConstruct = requires(T t) { { t.FinalConstruct() } -> std::same_as<HRESULT>; };
template <class T>
concept HasFinalRelease = requires(T t) { t.FinalRelease(); };
template <class T>
concept HasExtraInterface = requires(T t, REFIID riid, void** ppv) { { t.QueryExtraInterface(riid, ppv) } -> std::same_as<HRESULT>; };
template <class T>
concept DeclaresAggregatable = requires { { T::kAggregatable } -> std::convertible_to<bool>; };
}  // namespace detail

template <class Derived, class First, class... Rest>
class Object : public First, public Rest... {
 public:
  using FirstInterface = First;

  // The identity of the object: the controlling unknown when aggregated, else the first interface.
  IUnknown* Identity() { return outer_ ? outer_ : static_cast<IUnknown*>(static_cast<First*>(this)); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return outer_ ? outer_->QueryInterface(riid, ppv) : InnerQueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_ ? outer_->AddRef() : InnerAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_ ? outer_->Release() : InnerRelease(); }

  ULONG RefCount() const { return refs_.load(std::memory_order_acquire); }

  // Adds a reference unless the object's last reference is already gone (it is being destroyed). For tables
  // that hold plain pointers to live objects and hand them out again.
  bool TryAddRef() {
    if (outer_) return false;
    ULONG v = refs_.load(std::memory_order_acquire);
    while (v != 0 && v < kDestroying) {
      if (refs_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

 protected:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  HRESULT InnerQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = outer_ ? static_cast<void*>(&inner_) : static_cast<IUnknown*>(static_cast<First*>(this));
    } else if (!(detail::FindInChain<First>(this, riid, ppv) || (detail::FindInChain<Rest>(this, riid, ppv) || ...))) {
      if constexpr (detail::HasExtraInterface<Derived>) {
        return static_cast<Derived*>(this)->QueryExtraInterface(riid, ppv);
      }
      return E_NOINTERFACE;
    }
    // Through the interface found, so an aggregated object's interfaces count on the outer object.
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
  }
  ULONG InnerAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG InnerRelease() {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
      refs_.store(kDestroying, std::memory_order_relaxed);  // a Release during FinalRelease cannot destroy twice
      if constexpr (detail::HasFinalRelease<Derived>) static_cast<Derived*>(this)->FinalRelease();
      delete static_cast<Derived*>(this);
    }
    return left;
  }

 private:
  template <class T, class... Args>
  friend HRESULT CreateObject(IUnknown* outer, REFIID riid, void** ppv, Args&&... args);

  // The non-delegating unknown handed to an aggregating outer object.
  struct InnerUnknown final : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { return owner->InnerQueryInterface(riid, ppv); }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->InnerAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner->InnerRelease(); }
    Object* owner = nullptr;
  };

  static constexpr ULONG kDestroying = 1u << 30;
  std::atomic<ULONG> refs_{0};
  IUnknown* outer_ = nullptr;  // not a reference: the outer object owns us
  InnerUnknown inner_;
  ModuleLock moduleLock_;
};

// Creates an object of class T (constructed with args), runs FinalConstruct and hands out riid.
// With an outer unknown the class must allow aggregation and riid must be IUnknown
// (CLASS_E_NOAGGREGATION otherwise); the outer then receives the inner, non-delegating unknown.
template <class T, class... Args>
HRESULT CreateObject(IUnknown* outer, REFIID riid, void** ppv, Args&&... args) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) {
    bool allowed = false;
    if constexpr (detail::DeclaresAggregatable<T>) allowed = T::kAggregatable;
    if (!allowed || riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  }
  T* object = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!object) return E_OUTOFMEMORY;
  object->inner_.owner = object;
  object->InnerAddRef();  // held across FinalConstruct
  if constexpr (detail::HasFinalConstruct<T>) {
    HRESULT hr = object->FinalConstruct();
    if (FAILED(hr)) {
      object->InnerRelease();
      return hr;
    }
  }
  object->outer_ = outer;
  HRESULT hr = object->InnerQueryInterface(riid, ppv);
  object->InnerRelease();
  return hr;
}

// Creates an object for the kit's own use and returns a reference to the class itself.
template <class T, class... Args>
HRESULT MakeObject(ComPtr<T>* out, Args&&... args) {
  ComPtr<IUnknown> unknown;
  HRESULT hr = CreateObject<T>(nullptr, IID_IUnknown, unknown.PutVoid(), std::forward<Args>(args)...);
  if (FAILED(hr)) return hr;
  *out = ComPtr<T>::Adopt(static_cast<T*>(static_cast<typename T::FirstInterface*>(unknown.Detach())));
  return S_OK;
}

}  // namespace kel::com
