#pragma once
// Class factories for the kit's classes.
//
//   ClassFactory<T>           creates a new T (through CreateObject, so aggregation follows T's kAggregatable).
//   SingletonClassFactory<T>  creates one T on the first request and hands every caller a reference to it; a
//                             failed creation is kept and returned to every later request.
//
// Neither factory keeps its module locked by existing: a registered class object must not keep an executable
// server running or a library loaded. LockServer(TRUE/FALSE) counts on the module. The singleton holds the
// module locked while anyone besides the factory holds the object (one lock, however many references), so a
// server stays up while a client holds its singleton and may go idle once only the factory does.
#include <atomic>
#include <mutex>
#include <type_traits>

#include "platform/com/ClassFactory.h"
#include "platform/com/Object.h"

namespace kel::com {

namespace detail {
// Cancels the module lock the object helper takes for the object's lifetime (see the note above).
class NoModuleLock {
 protected:
  NoModuleLock() { ThisModule().Unlock(); }
  ~NoModuleLock() { ThisModule().Lock(); }
};

// IClassFactory::LockServer of every factory: it holds or lets go of the module. Hidden like ThisModule(),
// so each binary's factories lock that binary's module.
[[gnu::visibility("hidden")]] inline HRESULT LockServer(BOOL fLock) {
  if (fLock) {
    ThisModule().Lock();
  } else {
    ThisModule().Unlock();
  }
  return S_OK;
}
}  // namespace detail

template <class T>
class ClassFactory final : public Object<ClassFactory<T>, IClassFactory>, private detail::NoModuleLock {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    return CreateObject<T>(pUnkOuter, riid, ppvObject);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override { return detail::LockServer(fLock); }
};

namespace detail {
// The shared instance: T with reference counting that reports when the count leaves and returns to the
// factory's own single reference. Counts 1 -> 2 and 2 -> 1 are each seen by exactly one caller, so the lock
// taken and given back stays balanced under concurrent AddRef/Release.
template <class T>
class SingletonObject final : public T {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override {
    ULONG n = T::AddRef();
    if (n == 2 && armed_.load(std::memory_order_acquire)) ThisModule().Lock();
    return n;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    bool armed = armed_.load(std::memory_order_acquire);
    ULONG n = T::Release();
    if (n == 1 && armed) ThisModule().Unlock();
    return n;
  }
  // The factory holds the only reference when it arms (after creation) and disarms (at its end).
  void Arm() {
    ThisModule().Unlock();  // the object's lifetime lock is replaced by the "held beyond the factory" one
    armed_.store(true, std::memory_order_release);
  }
  void Disarm() {
    armed_.store(false, std::memory_order_release);
    if (this->RefCount() > 1) ThisModule().Unlock();  // clients still hold it as the factory goes away
    ThisModule().Lock();  // given back by the object's own lifetime lock when it is destroyed
  }

 private:
  std::atomic<bool> armed_{false};
};
}  // namespace detail

template <class T>
class SingletonClassFactory final : public Object<SingletonClassFactory<T>, IClassFactory>,
                                    private detail::NoModuleLock {
  static_assert(!std::is_final_v<T>, "a singleton class is extended by its factory: do not declare it final");

 public:
  ~SingletonClassFactory() override {
    if (instance_) {
      instance_->Disarm();
      instance_->Release();
    }
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    detail::SingletonObject<T>* instance = nullptr;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!created_) {
        created_ = true;
        IUnknown* unknown = nullptr;
        result_ = CreateObject<detail::SingletonObject<T>>(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown));
        if (SUCCEEDED(result_)) {
          instance_ = static_cast<detail::SingletonObject<T>*>(static_cast<typename T::FirstInterface*>(unknown));
          instance_->Arm();
        }
      }
      if (FAILED(result_)) return result_;
      instance = instance_;
    }
    return instance->QueryInterface(riid, ppvObject);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override { return detail::LockServer(fLock); }

 private:
  std::mutex lock_;
  bool created_ = false;
  HRESULT result_ = S_OK;
  detail::SingletonObject<T>* instance_ = nullptr;  // the factory's own reference
};

}  // namespace kel::com
