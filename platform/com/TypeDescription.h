#pragma once
// The static description format of a type library: what a component writes by hand, in one small file, for
// the interfaces and classes it owns. ITypeLib/ITypeInfo (com/TypeInfo.h), IDispatch through DispatchImpl
// (com/DispatchImpl.h) and the type library registration (com/TypeLibRegistry.h) all work from it.
//
//   using namespace kel::com;
//   constexpr ParamDescription kSendCommandParams[] = {
//       {u"lCommand", VT_I4}, {u"bstrCommand", VT_BSTR}, {u"pbstrReply", VT_BSTR | VT_BYREF, ParamDirection::Retval}};
//   constexpr MemberDescription kLoupeMembers[] = {
//       PropertyGet(u"Server", 1, 7, kRetval<VT_BSTR>, Bind<&IKelLoupe::get_Server>),
//       Method(u"SendCommand", 3, 9, kSendCommandParams, Bind<&IKelLoupe::SendCommand>),
//       PropertyPut(u"StatusEvents", 4, 11, kValue<VT_I4>, Bind<&IKelLoupe::put_StatusEvents>)};
//   constexpr ImplementedInterface kLoupeClassInterfaces[] = {{IID_IKelLoupe, true, false},
//                                                             {DIID__IKelLoupeEvents, true, true}};
//   constexpr TypeDescription kTypes[] = {
//       {IID_IKelLoupe, u"IKelLoupe", TypeKind::DualInterface, kLoupeMembers},
//       {CLSID_KelLoupe, u"KelLoupe", TypeKind::CoClass, {}, kLoupeClassInterfaces}};
//   constexpr TypeLibraryDescription kLibrary{LIBID_KelLoupeLib, 1, 0, u"KelLoupeLib", kTypes};
//
// The builders (Method, PropertyGet, PropertyPut, DispatchMember) check each parameter list against the bound
// method's real signature; in a constexpr table a mismatch does not compile.
#include <span>
#include <string>

#include "platform/com/Guid.h"
#include "platform/com/internal/MemberBinding.h"

namespace kel::com {

enum class ParamDirection : std::uint8_t { In, Out, InOut, Retval };

struct ParamDescription {
  const char16_t* name;
  VARTYPE vt;  // VT_BSTR, VT_I2, VT_I4, VT_BOOL, VT_R8, VT_DATE, VT_DISPATCH, VT_UNKNOWN, VT_VARIANT, | VT_BYREF
  ParamDirection direction = ParamDirection::In;
};

// Values are the DISPATCH_* / INVOKE_* bits.
enum class InvokeKind : std::uint8_t { Method = 1, PropertyGet = 2, PropertyPut = 4 };

inline constexpr int kFirstDualSlot = 7;  // IUnknown's 3 and IDispatch's 4 slots come first
inline constexpr std::size_t kMaxParams = 16;

struct MemberDescription {
  const char16_t* name;
  DISPID dispid;
  InvokeKind kind;
  int vtableSlot;  // counted from the start of the interface's vtable; -1 for a plain dispinterface member
  std::span<const ParamDescription> params;  // in declaration order; a retval parameter comes last
  const MemberBinding* binding = nullptr;    // null for a plain dispinterface member
  const char16_t* doc = nullptr;
};

enum class TypeKind : std::uint8_t {
  DispatchInterface,  // reached only through IDispatch::Invoke (event sinks)
  DualInterface,      // vtable methods that are also reachable through IDispatch::Invoke
  CoClass,
};

struct ImplementedInterface {
  GUID iid;
  bool isDefault = false;
  bool isSource = false;  // an outgoing (event) interface; default + source is the default source interface
};

struct TypeDescription {
  GUID guid;  // IID, or CLSID for a coclass
  const char16_t* name;
  TypeKind kind;
  std::span<const MemberDescription> members = {};         // interfaces
  std::span<const ImplementedInterface> interfaces = {};   // coclasses
  const char16_t* doc = nullptr;
};

struct TypeLibraryDescription {
  GUID libid;
  WORD majorVersion;
  WORD minorVersion;
  const char16_t* name;
  std::span<const TypeDescription> types;
  const char16_t* doc = nullptr;
};

// Short parameter lists for the commonest members: a property's [retval] out-parameter and a put's value.
template <VARTYPE Vt>
inline constexpr ParamDescription kRetval[1] = {{u"pRetVal", static_cast<VARTYPE>(Vt | VT_BYREF), ParamDirection::Retval}};
template <VARTYPE Vt>
inline constexpr ParamDescription kValue[1] = {{u"newVal", Vt, ParamDirection::In}};
inline constexpr std::span<const ParamDescription> kNoParams{};

// Whether a described parameter can be passed to a C++ parameter of kind `arg`.
constexpr bool ParamMatches(const ParamDescription& p, const ArgType& arg) {
  const bool byRef = (p.vt & VT_BYREF) != 0;
  const VARTYPE base = static_cast<VARTYPE>(p.vt & ~VT_BYREF);
  if (byRef != arg.byRef) return false;
  if (!byRef && p.direction != ParamDirection::In) return false;
  switch (arg.kind) {
    case ArgKind::I2: return base == VT_I2 || base == VT_BOOL;
    case ArgKind::I4: return base == VT_I4;
    case ArgKind::R8: return base == VT_R8 || base == VT_DATE;
    case ArgKind::Bstr: return base == VT_BSTR;
    case ArgKind::Interface: return base == VT_UNKNOWN || (base == VT_DISPATCH && arg.dispatch);
    case ArgKind::Variant: return base == VT_VARIANT;
  }
  return false;
}

// Only a [retval] parameter may be missing from DISPPARAMS, and it must be the last one.
constexpr bool ParamListWellFormed(std::span<const ParamDescription> params) {
  if (params.size() > kMaxParams) return false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamDescription& p = params[i];
    if (!p.name) return false;
    if (p.direction == ParamDirection::Retval && (i + 1 != params.size() || !(p.vt & VT_BYREF))) return false;
    if (p.direction != ParamDirection::In && !(p.vt & VT_BYREF)) return false;
  }
  return true;
}

constexpr bool SignatureMatches(std::span<const ParamDescription> params, const MemberBinding& binding) {
  if (params.size() != binding.args.size()) return false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!ParamMatches(params[i], binding.args[i])) return false;
  }
  return true;
}

namespace detail {
// Not constexpr on purpose: reaching it while building a constexpr table is a compile error naming the fault.
[[noreturn]] void BadDescription(const char* why);

constexpr MemberDescription DualMember(const char16_t* name, DISPID id, InvokeKind kind, int slot,
                                       std::span<const ParamDescription> params, const MemberBinding* binding) {
  // binding is not compared with null here: GCC's -fsanitize=undefined cannot fold that comparison for an
  // inline variable's address, and reading through a null binding is no constant expression anyway.
  if (!name) BadDescription("a dual member needs a name");
  if (slot < kFirstDualSlot) BadDescription("a dual member's vtable slot comes after IDispatch's (7 or more)");
  if (!ParamListWellFormed(params)) BadDescription("malformed parameter list");
  if (!SignatureMatches(params, *binding)) BadDescription("parameters do not match the bound method's signature");
  if (kind == InvokeKind::PropertyPut && (params.empty() || params.back().direction == ParamDirection::Retval)) {
    BadDescription("a property put takes the new value as its last parameter");
  }
  return {name, id, kind, slot, params, binding};
}
}  // namespace detail

constexpr MemberDescription Method(const char16_t* name, DISPID id, int slot, std::span<const ParamDescription> params,
                                   const MemberBinding* binding) {
  return detail::DualMember(name, id, InvokeKind::Method, slot, params, binding);
}
constexpr MemberDescription PropertyGet(const char16_t* name, DISPID id, int slot,
                                        std::span<const ParamDescription> params, const MemberBinding* binding) {
  return detail::DualMember(name, id, InvokeKind::PropertyGet, slot, params, binding);
}
constexpr MemberDescription PropertyPut(const char16_t* name, DISPID id, int slot,
                                        std::span<const ParamDescription> params, const MemberBinding* binding) {
  return detail::DualMember(name, id, InvokeKind::PropertyPut, slot, params, binding);
}
// A member of a plain dispinterface (an event a sink answers through its own IDispatch::Invoke).
constexpr MemberDescription DispatchMember(const char16_t* name, DISPID id, std::span<const ParamDescription> params) {
  if (!name || !ParamListWellFormed(params)) detail::BadDescription("malformed dispinterface member");
  return {name, id, InvokeKind::Method, -1, params, nullptr};
}

constexpr const TypeDescription* FindType(const TypeLibraryDescription& library, REFGUID guid) {
  for (const TypeDescription& t : library.types) {
    if (t.guid == guid) return &t;
  }
  return nullptr;
}

// The interface a coclass names as default (source = false) or default source (source = true); null if none.
constexpr const GUID* DefaultInterfaceOf(const TypeDescription& coclass, bool source) {
  for (const ImplementedInterface& i : coclass.interfaces) {
    if (i.isDefault && i.isSource == source) return &i.iid;
  }
  return nullptr;
}

// Checks what the builders cannot: unique type ids, unique (DISPID, kind) pairs, dual members bound and at the
// slot their member pointer really has, plain dispinterface members unbound, coclass interfaces present in
// the library. S_OK or E_INVALIDARG; `why` (optional) receives the first fault found.
HRESULT ValidateTypeLibrary(const TypeLibraryDescription& library, std::string* why = nullptr);

}  // namespace kel::com
