#pragma once
// Interfaces are abstract classes with pure virtual methods in slot order, IUnknown first, each carrying its
// IID (__uuidof(T) reads it) and naming the interface it extends (BaseInterface), so an object's
// QueryInterface answers for the whole chain.
#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

#define KEL_INTERFACE_ID(text) static constexpr IID kIID = ::kel::MakeGuid(text)
#define __uuidof(T) (std::remove_cvref_t<std::remove_pointer_t<T>>::kIID)
#define IID_PPV_ARGS(pp) std::remove_cvref_t<decltype(**(pp))>::kIID, reinterpret_cast<void**>(pp)

#include <type_traits>

struct IUnknown {
  using BaseInterface = void;
  KEL_INTERFACE_ID("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;  // objects are destroyed through Release, never through an interface pointer
};
using LPUNKNOWN = IUnknown*;

inline constexpr IID IID_IUnknown = IUnknown::kIID;
