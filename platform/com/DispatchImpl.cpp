/*
 * Carries late-bound calls through to vtable methods, driven by a static description of the
 * interface. InvokeDescribed finds the member, checks the argument counts, then turns each VARIANT
 * into an ArgSlot backed by a Prepared that owns whatever the call must free. The binding receives
 * the slots; temporaries move to the caller only after it succeeds, and the Prepared destructors
 * release the rest on every path. Name lookup reads the same descriptions, and
 * DescribedDualInterface validates a library before handing out a type from it.
 */
#include "platform/com/DispatchImpl.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/com/ErrorInfo.h"
#include "platform/win/Text.h"

namespace kel::com {

namespace {

// Only the by-reference bit is removed. An array flag stays, so VT_ARRAY | VT_I4 has no size in
// ReferencedSize and is not read through.
VARTYPE BaseType(VARTYPE vt) { return static_cast<VARTYPE>(vt & ~VT_BYREF); }

// Size of the value a by-reference variant of this base type points at; 0 for types not read through.
std::size_t ReferencedSize(VARTYPE base) {
  switch (base) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: return sizeof(void*);
    default: return 0;
  }
}

// The value an argument stands for, borrowed: a by-reference argument is read through (one level, and one
// more through VT_VARIANT | VT_BYREF).
bool ReadThrough(const VARIANT& in, VARIANT* out, int depth = 0) {
  if (!(in.vt & VT_BYREF)) {
    *out = in;
    return true;
  }
  // The depth limit ends chains of variant references, even one that points at itself. A variant
  // reference to a VT_I4 | VT_BYREF is read at depth 1; a further reference at depth 2 is refused.
  if (!in.byref || depth > 1) return false;
  const VARTYPE base = BaseType(in.vt);
  if (base == VT_VARIANT) return ReadThrough(*in.pvarVal, out, depth + 1);
  const std::size_t size = ReferencedSize(base);
  if (size == 0) return false;
  VariantInit(out);
  out->vt = base;
  std::memcpy(&out->llVal, in.byref, size);
  return true;
}

// One parameter while a call is made: what the thunk receives, and what this call owns.
struct Prepared {
  Prepared() { VariantInit(&owned); }
  ~Prepared() { VariantClear(&owned); }
  // A copy would make two destructors clear the same string or reference.
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // A value the call owns: a converted copy, a reference from QueryInterface, or the storage of an
  // out-parameter; its vt is the described type so clearing it frees whatever the method left there.
  VARIANT owned;
  VARIANT* writeBack = nullptr;  // receives `owned` after a successful call
};

IUnknown* AsUnknown(const VARIANT& v) { return v.vt == VT_DISPATCH ? v.pdispVal : v.punkVal; }

// An interface argument, queried for the interface the method takes when that is more than IUnknown.
HRESULT PrepareInterface(const VARIANT& value, const ArgType& arg, Prepared& p, void** slot) {
  if (value.vt != VT_DISPATCH && value.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  IUnknown* unknown = AsUnknown(value);
  // A null pointer is passed on as null, not refused. These cases add no reference and leave
  // p.owned empty, which is how PrepareTemporary knows that it must add one.
  const bool passAsIs = !unknown || *arg.iid == IID_IUnknown || (value.vt == VT_DISPATCH && *arg.iid == IID_IDispatch);
  if (passAsIs) {
    *slot = unknown;
    return S_OK;
  }
  void* queried = nullptr;
  if (FAILED(unknown->QueryInterface(*arg.iid, &queried)) || !queried) return DISP_E_TYPEMISMATCH;
  // VT_UNKNOWN makes the destructor release the queried reference, whichever interface was asked
  // for.
  p.owned.vt = VT_UNKNOWN;
  p.owned.punkVal = static_cast<IUnknown*>(queried);
  *slot = queried;
  return S_OK;
}

// Fills the slot of a by-value parameter. The slot borrows from the caller when the types already
// match and from p.owned after a conversion, so both must outlive the call.
HRESULT PrepareValue(const ParamDescription& param, const ArgType& arg, const VARIANT& given, Prepared& p,
                     ArgSlot& slot) {
  VARIANT value;
  if (!ReadThrough(given, &value)) return DISP_E_TYPEMISMATCH;
  switch (arg.kind) {
    case ArgKind::Variant:
      slot.var = value;
      return S_OK;
    case ArgKind::Interface:
      return PrepareInterface(value, arg, p, &slot.ptr);
    default:
      break;
  }
  const VARIANT* source = &value;
  if (value.vt != param.vt) {
    HRESULT hr = VariantChangeType(&p.owned, &value, 0, param.vt);
    // Overflow keeps its own code, as with 70000 for a VT_I2 parameter; other conversion failures
    // become a type mismatch.
    if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
    source = &p.owned;
  }
  switch (arg.kind) {
    case ArgKind::I2: slot.i2 = source->iVal; break;
    case ArgKind::I4: slot.i4 = source->lVal; break;
    case ArgKind::R8: slot.r8 = source->dblVal; break;
    case ArgKind::Bstr: slot.ptr = source->bstrVal; break;
    default: break;
  }
  return S_OK;
}

// The storage of a by-reference parameter that the call provides itself: for a [retval], or for an argument
// given as VT_VARIANT | VT_BYREF. For [in, out] it starts as the current value converted to the described type.
HRESULT PrepareTemporary(const ParamDescription& param, const ArgType& arg, const VARIANT* initial, Prepared& p,
                         ArgSlot& slot) {
  const VARTYPE base = BaseType(param.vt);
  if (base == VT_VARIANT) {
    if (initial) {
      VARIANT value;
      if (!ReadThrough(*initial, &value)) return DISP_E_TYPEMISMATCH;
      // A full copy, because the method may free or replace what it finds here while the caller's
      // variant must survive a failed call.
      HRESULT hr = VariantCopy(&p.owned, &value);
      if (FAILED(hr)) return hr;
    }
    slot.ptr = &p.owned;
    return S_OK;
  }
  if (initial) {
    VARIANT value;
    if (!ReadThrough(*initial, &value)) return DISP_E_TYPEMISMATCH;
    if (arg.kind == ArgKind::Interface) {
      void* itf = nullptr;
      HRESULT hr = PrepareInterface(value, arg, p, &itf);
      if (FAILED(hr)) return hr;
      // The temporary owns one reference: the queried one, or one added here.
      if (p.owned.vt == VT_EMPTY && itf) static_cast<IUnknown*>(itf)->AddRef();
      p.owned.punkVal = static_cast<IUnknown*>(itf);
    } else {
      HRESULT hr = value.vt == base ? VariantCopy(&p.owned, &value) : VariantChangeType(&p.owned, &value, 0, base);
      if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
    }
  }
  // Set last, since the steps above test and change vt. The method writes only the raw value; this
  // tag tells the write-back and the destructor what it is.
  p.owned.vt = base;
  slot.ptr = &p.owned.llVal;  // every member of the value union starts here
  return S_OK;
}

HRESULT PrepareByRef(const ParamDescription& param, const ArgType& arg, VARIANT& given, Prepared& p, ArgSlot& slot) {
  // On an exact match the method works directly in the caller's storage, so its writes stay even
  // if it then fails. No write-back is needed.
  if (given.vt == param.vt) {
    slot.ptr = given.byref;
    return given.byref ? S_OK : DISP_E_TYPEMISMATCH;
  }
  if (given.vt != (VT_VARIANT | VT_BYREF) || !given.pvarVal) return DISP_E_TYPEMISMATCH;
  // The old content of an [out] holder is not read, so one that could not be converted is still
  // accepted.
  const bool readsInitial = param.direction == ParamDirection::In || param.direction == ParamDirection::InOut;
  HRESULT hr = PrepareTemporary(param, arg, readsInitial ? given.pvarVal : nullptr, p, slot);
  if (FAILED(hr)) return hr;
  p.writeBack = given.pvarVal;
  return S_OK;
}

// A property's get and put share a DISPID, so the flags must overlap the member's kind. If several
// members qualify, the first in the description wins.
const MemberDescription* FindMember(const TypeDescription& type, DISPID id, WORD flags) {
  for (const MemberDescription& m : type.members) {
    if (m.dispid == id && (flags & static_cast<WORD>(m.kind))) return &m;
  }
  return nullptr;
}

bool SupportsErrorInfo(void* instance, REFIID iid) {
  ComPtr<ISupportErrorInfo> support;
  if (FAILED(static_cast<IUnknown*>(instance)->QueryInterface(IID_ISupportErrorInfo, support.PutVoid())) || !support) {
    return false;
  }
  return support->InterfaceSupportsErrorInfo(iid) == S_OK;
}

// GetErrorInfo takes the error object off the thread, so it is reported once. Without one, the
// zeroed record still carries scode.
void FillExcepInfo(EXCEPINFO* info, HRESULT hr) {
  std::memset(info, 0, sizeof *info);
  info->scode = hr;
  ComPtr<IErrorInfo> error;
  if (GetErrorInfo(0, error.Put()) != S_OK || !error) return;
  error->GetSource(&info->bstrSource);
  error->GetDescription(&info->bstrDescription);
  error->GetHelpFile(&info->bstrHelpFile);
  error->GetHelpContext(&info->dwHelpContext);
}

}  // namespace

HRESULT InvokeDescribed(const TypeDescription& type, void* instance, DISPID id, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  if (!instance || !params) return E_INVALIDARG;
  if ((params->cArgs > 0 && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs > 0 && !params->rgdispidNamedArgs)) {
    return E_INVALIDARG;
  }
  const MemberDescription* member = FindMember(type, id, flags);
  if (!member || !member->binding) return DISP_E_MEMBERNOTFOUND;

  if (member->kind == InvokeKind::PropertyPut) {
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
      return params->cNamedArgs == 0 ? DISP_E_PARAMNOTFOUND : DISP_E_NONAMEDARGS;
    }
  } else if (params->cNamedArgs != 0) {
    return DISP_E_NONAMEDARGS;
  }

  const std::span<const ParamDescription> described = member->params;
  const bool hasRetval = !described.empty() && described.back().direction == ParamDirection::Retval;
  // The caller does not pass the [retval]: with three described parameters, the last a retval,
  // cArgs must be 2.
  const std::size_t passed = described.size() - (hasRetval ? 1 : 0);
  if (params->cArgs != passed) return DISP_E_BADPARAMCOUNT;
  // The description is at fault here, not the call. The fixed arrays below rely on this bound.
  if (described.size() > kMaxParams || member->binding->args.size() != described.size()) return E_UNEXPECTED;

  std::array<Prepared, kMaxParams> prepared;
  std::array<ArgSlot, kMaxParams> slots{};
  for (std::size_t i = 0; i < passed; ++i) {
    // With two arguments, parameter 0 is rgvarg[1] and parameter 1 is rgvarg[0]. argErr reports
    // this index, not the parameter's position.
    const UINT index = params->cArgs - 1 - static_cast<UINT>(i);
    VARIANT& given = params->rgvarg[index];
    const ArgType& arg = member->binding->args[i];
    HRESULT hr = arg.byRef ? PrepareByRef(described[i], arg, given, prepared[i], slots[i])
                           : PrepareValue(described[i], arg, given, prepared[i], slots[i]);
    if (FAILED(hr)) {
      if (argErr) *argErr = index;
      return hr;
    }
  }
  // Done after the arguments are converted, so a call rejected for its arguments leaves result
  // untouched.
  if (result) VariantInit(result);
  if (hasRetval) {
    const std::size_t last = described.size() - 1;
    HRESULT hr = PrepareTemporary(described[last], member->binding->args[last], nullptr, prepared[last], slots[last]);
    if (FAILED(hr)) return hr;
    prepared[last].writeBack = result;  // none: the value is freed with the rest
  }

  const HRESULT hr = member->binding->call(instance, slots.data());
  if (FAILED(hr)) {
    // If this condition fails, any error object stays on the thread for the caller to fetch.
    if (excepInfo && SupportsErrorInfo(instance, type.guid)) {
      FillExcepInfo(excepInfo, hr);
      return DISP_E_EXCEPTION;
    }
    return hr;
  }
  for (std::size_t i = 0; i < described.size(); ++i) {
    Prepared& p = prepared[i];
    if (!p.writeBack) continue;
    // result was initialised above and has nothing to free; a caller's holder may still own its
    // previous value.
    if (p.writeBack != result) VariantClear(p.writeBack);
    *p.writeBack = p.owned;
    // The caller owns the value now; emptying this copy keeps the destructor from freeing it
    // again.
    VariantInit(&p.owned);
  }
  return S_OK;
}

HRESULT GetIDsOfDescribedNames(const TypeDescription& type, LPOLESTR* names, UINT count, DISPID* ids) {
  if (count == 0) return S_OK;
  if (!names || !ids) return E_INVALIDARG;
  // Filled before any lookup, so every id is defined even when the member is unknown and its
  // parameters are not searched.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!names[0]) return DISP_E_UNKNOWNNAME;
  const std::u16string_view wanted(names[0]);
  const MemberDescription* member = nullptr;
  for (const MemberDescription& m : type.members) {
    if (EqualsNoCase(m.name, wanted)) {
      member = &m;
      break;
    }
  }
  if (!member) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    // A parameter name may belong to any member of that DISPID (a property's get and put share one).
    for (const MemberDescription& m : type.members) {
      if (m.dispid != member->dispid || !EqualsNoCase(m.name, member->name)) continue;
      for (std::size_t k = 0; k < m.params.size() && ids[i] == DISPID_UNKNOWN; ++k) {
        if (names[i] && EqualsNoCase(m.params[k].name, names[i])) ids[i] = static_cast<DISPID>(k);
      }
    }
    // The loop goes on after a miss, so later names are still resolved.
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// DispatchImpl keeps the answer, null included, in a function-local static, so a failure found on
// first use lasts for the whole run.
const TypeDescription* DescribedDualInterface(const TypeLibraryDescription& library, REFIID iid) {
  std::string why;
  if (FAILED(ValidateTypeLibrary(library, &why))) {
    std::fprintf(stderr, "kel: type library %s cannot serve IDispatch: %s\n", ToUtf8(library.name ? library.name : u"").c_str(),
                 why.c_str());
    return nullptr;
  }
  const TypeDescription* type = FindType(library, iid);
  if (!type || type->kind != TypeKind::DualInterface) {
    std::fprintf(stderr, "kel: type library %s does not describe the dual interface %s\n",
                 ToUtf8(library.name).c_str(), GuidToUtf8(iid).c_str());
    return nullptr;
  }
  return type;
}

}  // namespace kel::com
