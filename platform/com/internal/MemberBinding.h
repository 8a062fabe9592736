#pragma once
// How a late-bound call reaches a vtable method: kel::com::Bind<&IFoo::Bar> is a binding generated from the
// member function pointer. It records the C++ kind of each parameter (so a description can be checked
// against the real signature at compile time) and a thunk that calls the method with arguments already
// converted into ArgSlots. Supported parameter types: SHORT/VARIANT_BOOL, LONG, double/DATE, BSTR,
// interface pointers, VARIANT, and a pointer to any of them for by-reference parameters.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "platform/com/Dispatch.h"

namespace kel::com {

enum class ArgKind : std::uint8_t { I2, I4, R8, Bstr, Interface, Variant };

struct ArgType {
  ArgKind kind;
  bool byRef;
  bool dispatch;    // Interface: the interface extends IDispatch
  const IID* iid;   // Interface: the interface the method takes (the argument is queried for it)
};

// One argument as the thunk passes it: the scalar, or a pointer (BSTR, interface, by-reference target).
union ArgSlot {
  SHORT i2;
  LONG i4;
  double r8;
  void* ptr;
  VARIANT var;
};

struct MemberBinding {
  HRESULT (*call)(void* itf, ArgSlot* args);  // itf: the interface pointer the member belongs to
  std::span<const ArgType> args;
  int (*vtableSlot)();  // the bound method's slot read from the member pointer; -1 when it cannot be told
  // A function with the method's own signature (the interface pointer first) that packs its arguments into
  // ArgSlots and hands them to CallThroughProxy: the vtable entry of a generic proxy for this member.
  void* (*proxyEntry)();
  // The run-time type of the interface the member belongs to, for the type-information slot in front of a
  // generic proxy's vtable (what the C++ ABI puts there, and what -fsanitize=vptr reads).
  const std::type_info* (*interfaceType)();
};

// What a generic proxy's vtable entries call: itf is the proxy's interface pointer, args the arguments as
// ArgSlots (by-reference ones as pointers). E_UNEXPECTED until the bus layer installs its hook.
using ProxyCallHook = HRESULT (*)(void* itf, const MemberBinding& binding, ArgSlot* args);
void SetProxyCallHook(ProxyCallHook hook);
HRESULT CallThroughProxy(void* itf, const MemberBinding& binding, ArgSlot* args);

namespace detail {

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
constexpr ArgType ValueArgType() {
  if constexpr (std::is_same_v<T, SHORT>) {
    return {ArgKind::I2, false, false, nullptr};
  } else if constexpr (std::is_same_v<T, LONG>) {
    return {ArgKind::I4, false, false, nullptr};
  } else if constexpr (std::is_same_v<T, double>) {
    return {ArgKind::R8, false, false, nullptr};
  } else if constexpr (std::is_same_v<T, BSTR>) {
    return {ArgKind::Bstr, false, false, nullptr};
  } else if constexpr (std::is_same_v<T, VARIANT>) {
    return {ArgKind::Variant, false, false, nullptr};
  } else if constexpr (std::is_pointer_v<T> && std::is_base_of_v<IUnknown, std::remove_pointer_t<T>>) {
    using I = std::remove_pointer_t<T>;
    return {ArgKind::Interface, false, std::is_base_of_v<IDispatch, I>, &I::kIID};
  } else {
    static_assert(kUnsupported<T>, "parameter type cannot be passed through IDispatch::Invoke");
    return {};
  }
}

template <class T>
constexpr bool IsPointerValue() {
  return std::is_same_v<T, BSTR> || (std::is_pointer_v<T> && std::is_base_of_v<IUnknown, std::remove_pointer_t<T>>);
}

template <class T>
constexpr ArgType ArgTypeOf() {
  if constexpr (std::is_pointer_v<T> && !IsPointerValue<T>()) {
    ArgType a = ValueArgType<std::remove_pointer_t<T>>();
    a.byRef = true;
    return a;
  } else {
    return ValueArgType<T>();
  }
}

template <class T>
T FromSlot(ArgSlot& s) {
  if constexpr (std::is_same_v<T, SHORT>) return s.i2;
  else if constexpr (std::is_same_v<T, LONG>) return s.i4;
  else if constexpr (std::is_same_v<T, double>) return s.r8;
  else if constexpr (std::is_same_v<T, VARIANT>) return s.var;
  else return static_cast<T>(s.ptr);
}

template <class F>
struct MethodTraits;
template <class C, class... A>
struct MethodTraits<HRESULT (C::*)(A...)> {
  using Class = C;
  static constexpr std::array<ArgType, sizeof...(A)> kArgs{ArgTypeOf<A>()...};
  template <auto M, std::size_t... I>
  static HRESULT Call(void* itf, ArgSlot* args, std::index_sequence<I...>) {
    return (static_cast<C*>(itf)->*M)(FromSlot<A>(args[I])...);
  }
  static constexpr std::size_t kArity = sizeof...(A);
};

// The vtable slot of a virtual member function, read from the member pointer's Itanium C++ ABI form.
template <auto M>
int VtableSlotOf() {
  struct Rep {
    std::intptr_t ptr;
    std::intptr_t adj;
  };
  if constexpr (sizeof(M) != sizeof(Rep)) {
    return -1;
  } else {
    auto m = M;
    Rep r;
    std::memcpy(&r, &m, sizeof r);
#if defined(__aarch64__) || defined(__arm__)
    if ((r.adj & 1) == 0) return -1;
    return static_cast<int>(r.ptr / static_cast<std::intptr_t>(sizeof(void*)));
#else
    if ((r.ptr & 1) == 0) return -1;
    return static_cast<int>((r.ptr - 1) / static_cast<std::intptr_t>(sizeof(void*)));
#endif
  }
}

template <auto M>
HRESULT CallThunk(void* itf, ArgSlot* args) {
  using T = MethodTraits<decltype(M)>;
  return T::template Call<M>(itf, args, std::make_index_sequence<T::kArity>{});
}

template <class T>
ArgSlot ToSlot(T v) {
  ArgSlot s;
  if constexpr (std::is_same_v<T, SHORT>) s.i2 = v;
  else if constexpr (std::is_same_v<T, LONG>) s.i4 = v;
  else if constexpr (std::is_same_v<T, double>) s.r8 = v;
  else if constexpr (std::is_same_v<T, VARIANT>) s.var = v;
  else s.ptr = const_cast<void*>(static_cast<const void*>(v));
  return s;
}

template <auto M>
struct ProxyEntryOf;
template <auto M>
void* ProxyEntryAddress();

template <auto M>
const std::type_info* InterfaceTypeOf() {
  return &typeid(typename MethodTraits<decltype(M)>::Class);
}

template <auto M>
inline constexpr MemberBinding kBinding{&CallThunk<M>, MethodTraits<decltype(M)>::kArgs, &VtableSlotOf<M>,
                                        &ProxyEntryAddress<M>, &InterfaceTypeOf<M>};

template <class C, class... A, HRESULT (C::*M)(A...)>
struct ProxyEntryOf<M> {
  static HRESULT Entry(void* itf, A... a) {
    ArgSlot slots[sizeof...(A) + 1] = {ToSlot<A>(a)...};
    return CallThroughProxy(itf, kBinding<M>, slots);
  }
};

template <auto M>
void* ProxyEntryAddress() {
  return reinterpret_cast<void*>(&ProxyEntryOf<M>::Entry);
}

}  // namespace detail

// The binding of one interface method, for a MemberDescription: Bind<&IKelLoupe::SendCommand>.
template <auto Method>
inline constexpr const MemberBinding* Bind = &detail::kBinding<Method>;

}  // namespace kel::com
