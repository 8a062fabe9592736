/*
 * Answers ITypeInfo calls from a static type description. Each object is a view of one entry in
 * its library's type table, chosen by Init, and shares the library's reference count. Attribute
 * and function descriptors are built on the heap for each request and belong to the caller until
 * handed back to the matching Release method. Calls on an instance go to the description-driven
 * invoker for dual interfaces, or to the instance's own IDispatch for plain dispinterfaces.
 */
#include "platform/com/TypeInfo.h"

#include <algorithm>
#include <cstring>

#include "platform/com/internal/DescribedTypeLib.h"
#include "platform/com/DispatchImpl.h"

namespace kel::com::detail {

namespace {

// One allocation per FUNCDESC; FUNCDESC comes first so ReleaseFuncDesc can find the block again.
struct FuncDescBlock {
  FUNCDESC desc;
  ELEMDESC params[kMaxParams];
  // Targets for the by-reference parameters, one per parameter, kept in the block so that a single
  // delete frees everything.
  TYPEDESC pointees[kMaxParams];
};
// Standard layout guarantees that a pointer to desc is also a pointer to the block, which the cast
// in ReleaseFuncDesc relies on.
static_assert(std::is_standard_layout_v<FuncDescBlock>);

// Splits a by-reference type in two: VT_BSTR | VT_BYREF becomes VT_PTR in the element and VT_BSTR
// in the pointee. The element keeps the pointee's address, so both must live equally long.
void Describe(const ParamDescription& param, ELEMDESC* elem, TYPEDESC* pointee) {
  std::memset(elem, 0, sizeof *elem);
  if (param.vt & VT_BYREF) {
    pointee->vt = static_cast<VARTYPE>(param.vt & ~VT_BYREF);
    elem->tdesc.vt = VT_PTR;
    elem->tdesc.lptdesc = pointee;
  } else {
    elem->tdesc.vt = param.vt;
  }
  USHORT flags = PARAMFLAG_FIN;
  switch (param.direction) {
    case ParamDirection::In: flags = PARAMFLAG_FIN; break;
    case ParamDirection::Out: flags = PARAMFLAG_FOUT; break;
    case ParamDirection::InOut: flags = PARAMFLAG_FIN | PARAMFLAG_FOUT; break;
    case ParamDirection::Retval: flags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL; break;
  }
  elem->paramdesc.wParamFlags = flags;
}

// Dual interfaces also report TKIND_DISPATCH; callers tell them apart by TYPEFLAG_FDUAL in the
// type attributes.
TYPEKIND TypeKindOf(const TypeDescription& type) {
  return type.kind == TypeKind::CoClass ? TKIND_COCLASS : TKIND_DISPATCH;
}

}  // namespace

// Must run before any other method, as they all work through these fields. The index is not
// range-checked here.
void DescribedTypeInfo::Init(DescribedTypeLib* library, UINT index) {
  library_ = library;
  index_ = index;
  type_ = &library->Description().types[index];
}

HRESULT DescribedTypeInfo::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_ITypeInfo) return E_NOINTERFACE;
  *ppv = static_cast<ITypeInfo*>(this);
  AddRef();
  return S_OK;
}

// Counting on the library means that a caller holding only a type info still keeps the whole
// library alive.
ULONG DescribedTypeInfo::AddRef() { return library_->AddRef(); }
ULONG DescribedTypeInfo::Release() { return library_->Release(); }

// Returns the first match, so when a property's get and put share a DISPID, the one listed first
// supplies the name and documentation.
const MemberDescription* DescribedTypeInfo::FindMember(MEMBERID memid) const {
  for (const MemberDescription& m : type_->members) {
    if (m.dispid == memid) return &m;
  }
  return nullptr;
}

HRESULT DescribedTypeInfo::GetTypeAttr(TYPEATTR** ppTypeAttr) {
  if (!ppTypeAttr) return E_INVALIDARG;
  auto attr = std::make_unique<TYPEATTR>();
  std::memset(attr.get(), 0, sizeof(TYPEATTR));
  const TypeLibraryDescription& lib = library_->Description();
  attr->guid = type_->guid;
  attr->memidConstructor = MEMBERID_NIL;
  attr->memidDestructor = MEMBERID_NIL;
  attr->typekind = TypeKindOf(*type_);
  attr->cFuncs = static_cast<WORD>(type_->members.size());
  attr->cImplTypes = static_cast<WORD>(type_->interfaces.size());
  attr->cbAlignment = alignof(void*);
  attr->wMajorVerNum = lib.majorVersion;
  attr->wMinorVerNum = lib.minorVersion;
  switch (type_->kind) {
    case TypeKind::CoClass:
      attr->wTypeFlags = TYPEFLAG_FCANCREATE;
      break;
    case TypeKind::DualInterface: {
      attr->wTypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FOLEAUTOMATION;
      // The table size follows the highest described slot, so member order and gaps do not matter.
      // A highest slot of 14 gives 15 slots, or 120 bytes with 8-byte pointers; an interface
      // without members still has its 7 inherited slots.
      int slots = kFirstDualSlot;
      for (const MemberDescription& m : type_->members) slots = std::max(slots, m.vtableSlot + 1);
      attr->cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
      attr->cbSizeInstance = sizeof(void*);
      break;
    }
    case TypeKind::DispatchInterface:
      attr->wTypeFlags = TYPEFLAG_FDISPATCHABLE;
      // Its own members have no slots, so only those of IUnknown and IDispatch count.
      attr->cbSizeVft = static_cast<WORD>(kFirstDualSlot * sizeof(void*));
      attr->cbSizeInstance = sizeof(void*);
      break;
  }
  *ppTypeAttr = attr.release();
  return S_OK;
}

// The temporary owner deletes the structure on return; null is harmless.
void DescribedTypeInfo::ReleaseTypeAttr(TYPEATTR* pTypeAttr) { std::unique_ptr<TYPEATTR> owned(pTypeAttr); }

// The index is the member's position in the table, not its DISPID.
HRESULT DescribedTypeInfo::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
  if (!ppFuncDesc) return E_INVALIDARG;
  *ppFuncDesc = nullptr;
  if (index >= type_->members.size()) return TYPE_E_ELEMENTNOTFOUND;
  const MemberDescription& m = type_->members[index];
  auto block = std::make_unique<FuncDescBlock>();
  std::memset(block.get(), 0, sizeof(FuncDescBlock));
  // The block's arrays have room for kMaxParams entries, so a longer list is cut rather than
  // written past the end.
  const std::size_t count = std::min(m.params.size(), kMaxParams);
  for (std::size_t i = 0; i < count; ++i) Describe(m.params[i], &block->params[i], &block->pointees[i]);
  FUNCDESC& d = block->desc;
  d.memid = m.dispid;
  // Points into the same block, so the parameters become invalid together with the descriptor.
  d.lprgelemdescParam = count ? block->params : nullptr;
  d.funckind = FUNC_DISPATCH;
  // The cast works because both enums use the same bit values, for example 2 for a property get.
  d.invkind = static_cast<INVOKEKIND>(m.kind);
  d.callconv = CC_STDCALL;
  d.cParams = static_cast<SHORT>(count);
  // The slot becomes a byte offset: slot 7 gives 56 with 8-byte pointers. The -1 of a
  // dispinterface member becomes 0.
  d.oVft = static_cast<SHORT>(m.vtableSlot >= 0 ? m.vtableSlot * static_cast<int>(sizeof(void*)) : 0);
  d.elemdescFunc.tdesc.vt = type_->kind == TypeKind::DualInterface ? VT_HRESULT : VT_VOID;
  *ppFuncDesc = &block.release()->desc;
  return S_OK;
}

// Accepts only pointers obtained from GetFuncDesc, or null: the cast recovers the enclosing block,
// and any other FUNCDESC would be freed as something it is not.
void DescribedTypeInfo::ReleaseFuncDesc(FUNCDESC* pFuncDesc) {
  std::unique_ptr<FuncDescBlock> owned(reinterpret_cast<FuncDescBlock*>(pFuncDesc));
}

HRESULT DescribedTypeInfo::GetVarDesc(UINT, VARDESC** ppVarDesc) {
  if (ppVarDesc) *ppVarDesc = nullptr;
  return TYPE_E_ELEMENTNOTFOUND;  // descriptions have no variables
}
void DescribedTypeInfo::ReleaseVarDesc(VARDESC*) {}

// Gives the member's name first, then its parameters in declaration order. A short array truncates
// the list and still succeeds. The caller owns the returned strings.
HRESULT DescribedTypeInfo::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  if (!rgBstrNames || !pcNames) return E_INVALIDARG;
  *pcNames = 0;
  const MemberDescription* m = FindMember(memid);
  if (!m) return TYPE_E_ELEMENTNOTFOUND;
  UINT n = 0;
  if (n < cMaxNames) rgBstrNames[n++] = SysAllocString(m->name);
  for (const ParamDescription& p : m->params) {
    // A retval is the result, not an argument a caller could name, and it comes last, so stopping
    // here loses nothing else. A method with two inputs and a retval yields three names.
    if (n >= cMaxNames || p.direction == ParamDirection::Retval) break;
    rgBstrNames[n++] = SysAllocString(p.name);
  }
  *pcNames = n;
  return S_OK;
}

HRESULT DescribedTypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
  if (!pRefType) return E_INVALIDARG;
  if (index >= type_->interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
  const TypeLibraryDescription& lib = library_->Description();
  // The result points into the library's own type array, which makes the subtraction below a valid
  // index.
  const TypeDescription* target = FindType(lib, type_->interfaces[index].iid);
  if (!target) return TYPE_E_ELEMENTNOTFOUND;
  *pRefType = static_cast<HREFTYPE>(target - lib.types.data());  // a reference is the type's index
  return S_OK;
}

HRESULT DescribedTypeInfo::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
  if (!pImplTypeFlags) return E_INVALIDARG;
  if (index >= type_->interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
  const ImplementedInterface& itf = type_->interfaces[index];
  *pImplTypeFlags = (itf.isDefault ? IMPLTYPEFLAG_FDEFAULT : 0) | (itf.isSource ? IMPLTYPEFLAG_FSOURCE : 0);
  return S_OK;
}

HRESULT DescribedTypeInfo::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
  // Works because references are type indexes, the same numbers GetTypeInfo takes.
  return library_->GetTypeInfo(hRefType, ppTInfo);
}

HRESULT DescribedTypeInfo::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  return GetIDsOfDescribedNames(*type_, rgszNames, cNames, pMemId);
}

// The instance arrives untyped, so it must point to the very interface this object describes; a
// pointer to another interface of the same object would call through the wrong vtable.
HRESULT DescribedTypeInfo::Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                  VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (!pvInstance) return E_INVALIDARG;
  switch (type_->kind) {
    case TypeKind::DualInterface:
      return InvokeDescribed(*type_, pvInstance, memid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
    case TypeKind::DispatchInterface:
      // A plain dispinterface has no vtable methods: the instance answers the call itself.
      return static_cast<IDispatch*>(pvInstance)->Invoke(memid, IID_NULL, LOCALE_USER_DEFAULT, wFlags, pDispParams,
                                                         pVarResult, pExcepInfo, puArgErr);
    // A coclass has no members of its own to call; callers need the type info of one of its
    // interfaces.
    case TypeKind::CoClass:
      break;
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT DescribedTypeInfo::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                            DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
  const char16_t* name = type_->name;
  const char16_t* doc = type_->doc;
  // MEMBERID_NIL asks about the type itself. An unknown member returns before any output is
  // written.
  if (memid != MEMBERID_NIL) {
    const MemberDescription* m = FindMember(memid);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    name = m->name;
    doc = m->doc;
  }
  SetOptionalBstr(pBstrName, name);
  SetOptionalBstr(pBstrDocString, doc);
  SetOptionalBstr(pBstrHelpFile, nullptr);
  if (pdwHelpContext) *pdwHelpContext = 0;
  return S_OK;
}

HRESULT DescribedTypeInfo::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (!ppTLib) return E_INVALIDARG;
  *ppTLib = library_;
  // The caller receives its own reference and must release it.
  library_->AddRef();
  if (pIndex) *pIndex = index_;
  return S_OK;
}

HRESULT DescribedTypeInfo::GetTypeComp(ITypeComp** ppTComp) {
  // Clearing the output keeps a caller that ignores the error from using a stale pointer.
  if (ppTComp) *ppTComp = nullptr;
  return E_NOTIMPL;
}
HRESULT DescribedTypeInfo::GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) { return E_NOTIMPL; }
HRESULT DescribedTypeInfo::AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOTIMPL;
}
HRESULT DescribedTypeInfo::CreateInstance(IUnknown*, REFIID, PVOID* ppvObj) {
  if (ppvObj) *ppvObj = nullptr;
  return E_NOTIMPL;  // creating goes through CoCreateInstance with the class id
}
HRESULT DescribedTypeInfo::GetMops(MEMBERID, BSTR* pBstrMops) {
  if (pBstrMops) *pBstrMops = nullptr;
  return E_NOTIMPL;
}

}  // namespace kel::com::detail
