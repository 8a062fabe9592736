/*
 * Checks a finished type library description at run time and reports the first fault as
 * E_INVALIDARG with an optional text. The library pass covers names, GUIDs and coclass references,
 * and hands each interface to a second pass that compares its members with their bindings. The
 * abort routine stands apart: the description builders reach it when they meet a bad entry outside
 * constant evaluation.
 */
#include "platform/com/TypeDescription.h"

#include <cstdio>
#include <cstdlib>

#include "platform/win/Text.h"

namespace kel::com {

namespace detail {
void BadDescription(const char* why) {
  std::fprintf(stderr, "kel: malformed type description: %s\n", why);
  std::abort();
}
}  // namespace detail

namespace {

HRESULT Fault(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return E_INVALIDARG;
}

std::string NameOf(const char16_t* name) { return name ? kel::ToUtf8(name) : std::string("(unnamed)"); }

HRESULT ValidateInterface(const TypeDescription& type, std::string* why) {
  const std::string typeName = NameOf(type.name);
  if (!type.interfaces.empty()) return Fault(why, typeName + ": an interface lists implemented interfaces");
  for (std::size_t i = 0; i < type.members.size(); ++i) {
    const MemberDescription& m = type.members[i];
    const std::string where = typeName + "." + NameOf(m.name);
    if (!m.name || !*m.name) return Fault(why, typeName + ": a member has no name");
    if (!ParamListWellFormed(m.params)) return Fault(why, where + ": malformed parameter list");
    // Only earlier members are compared, so each pair is seen once. A property's get and put may
    // share a DISPID because their kinds differ.
    for (std::size_t j = 0; j < i; ++j) {
      if (type.members[j].dispid == m.dispid && type.members[j].kind == m.kind) {
        return Fault(why, where + ": DISPID and invoke kind used twice");
      }
    }
    if (type.kind == TypeKind::DispatchInterface) {
      if (m.binding) return Fault(why, where + ": a dispinterface member is bound to a vtable method");
      continue;
    }
    // This must precede the signature and slot checks, which read through the binding.
    if (!m.binding) return Fault(why, where + ": a dual member has no binding");
    if (m.vtableSlot < kFirstDualSlot) return Fault(why, where + ": vtable slot before the first dual slot");
    if (!SignatureMatches(m.params, *m.binding)) return Fault(why, where + ": parameters do not match the method");
    // A missing slot function or a negative result means the real slot is unknown, and the
    // described one is then accepted. Otherwise the two must agree: 12 described against 11 actual
    // is a fault.
    const int actual = m.binding->vtableSlot ? m.binding->vtableSlot() : -1;
    if (actual >= 0 && actual != m.vtableSlot) {
      return Fault(why, where + ": described at slot " + std::to_string(m.vtableSlot) + " but the method is at slot " +
                            std::to_string(actual));
    }
  }
  return S_OK;
}

}  // namespace

HRESULT ValidateTypeLibrary(const TypeLibraryDescription& library, std::string* why) {
  if (!library.name || !*library.name) return Fault(why, "the library has no name");
  for (std::size_t i = 0; i < library.types.size(); ++i) {
    const TypeDescription& type = library.types[i];
    if (!type.name || !*type.name) return Fault(why, "a type has no name");
    for (std::size_t j = 0; j < i; ++j) {
      if (library.types[j].guid == type.guid) return Fault(why, NameOf(type.name) + ": GUID used twice");
    }
    if (type.kind == TypeKind::CoClass) {
      if (!type.members.empty()) return Fault(why, NameOf(type.name) + ": a coclass has members");
      for (const ImplementedInterface& itf : type.interfaces) {
        // The search covers the whole library, so a coclass may be listed before its interfaces.
        const TypeDescription* target = FindType(library, itf.iid);
        if (!target || target->kind == TypeKind::CoClass) {
          return Fault(why, NameOf(type.name) + ": implements " + GuidToUtf8(itf.iid) + ", no interface of the library");
        }
      }
      continue;
    }
    if (HRESULT hr = ValidateInterface(type, why); FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace kel::com
