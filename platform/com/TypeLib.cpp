/*
 * Presents a TypeLibraryDescription as a COM ITypeLib. CreateTypeLib turns an optional owner
 * module into a keep-alive handle and passes it to CreateDescribedTypeLib, which validates the
 * description before it builds the object. The constructor prepares one type info per described
 * type in a single array, and lookups by index or GUID hand out counted references to those same
 * objects. Library attributes are separate allocations that the caller gives back through
 * ReleaseTLibAttr.
 */
#include <cstring>

#include "platform/com/internal/DescribedTypeLib.h"
#include "platform/com/TypeInfo.h"

namespace kel::com {

namespace detail {

// A null out means the caller does not want this string. A null text still writes the output, as a
// null BSTR, so no stale pointer is left behind.
void SetOptionalBstr(BSTR* out, const char16_t* text) {
  if (out) *out = text ? SysAllocString(text) : nullptr;
}

DescribedTypeLib::DescribedTypeLib(const TypeLibraryDescription& description, std::shared_ptr<void> keepAlive)
    : keepAlive_(std::move(keepAlive)),
      description_(description),
      infos_(std::make_unique<DescribedTypeInfo[]>(description.types.size())) {
  // Each type info learns its library and its position, and the position must match the index in
  // description.types because the lookups below depend on it.
  for (UINT i = 0; i < description.types.size(); ++i) infos_[i].Init(this, i);
}

UINT DescribedTypeLib::GetTypeInfoCount() { return static_cast<UINT>(description_.types.size()); }

HRESULT DescribedTypeLib::GetTypeInfo(UINT index, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_INVALIDARG;
  *ppTInfo = nullptr;
  if (index >= description_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
  *ppTInfo = InfoAt(index);
  (*ppTInfo)->AddRef();
  return S_OK;
}

HRESULT DescribedTypeLib::GetTypeInfoType(UINT index, TYPEKIND* pTKind) {
  if (!pTKind) return E_INVALIDARG;
  if (index >= description_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
  *pTKind = description_.types[index].kind == TypeKind::CoClass ? TKIND_COCLASS : TKIND_DISPATCH;
  return S_OK;
}

HRESULT DescribedTypeLib::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) {
  if (!ppTinfo) return E_INVALIDARG;
  *ppTinfo = nullptr;
  const TypeDescription* type = FindType(description_, guid);
  if (!type) return TYPE_E_ELEMENTNOTFOUND;
  // The distance from the start of the array is the index: a match on the third type gives 2.
  // GetTypeInfo then adds the caller's reference.
  return GetTypeInfo(static_cast<UINT>(type - description_.types.data()), ppTinfo);
}

HRESULT DescribedTypeLib::GetLibAttr(TLIBATTR** ppTLibAttr) {
  if (!ppTLibAttr) return E_INVALIDARG;
  // Ownership passes to the caller on release() below; ReleaseTLibAttr takes it back and deletes
  // it, and accepts null.
  auto attr = std::make_unique<TLIBATTR>();
  attr->guid = description_.libid;
  attr->lcid = 0;
  attr->syskind = SYS_WIN64;
  attr->wMajorVerNum = description_.majorVersion;
  attr->wMinorVerNum = description_.minorVersion;
  attr->wLibFlags = 0;
  *ppTLibAttr = attr.release();
  return S_OK;
}

void DescribedTypeLib::ReleaseTLibAttr(TLIBATTR* pTLibAttr) { std::unique_ptr<TLIBATTR> owned(pTLibAttr); }

HRESULT DescribedTypeLib::GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                           BSTR* pBstrHelpFile) {
  const char16_t* name = description_.name;
  const char16_t* doc = description_.doc;
  // -1 selects the library itself. Other negative values are refused before the cast to an
  // unsigned size, and before any output is written.
  if (index != -1) {
    if (index < 0 || static_cast<std::size_t>(index) >= description_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    name = description_.types[index].name;
    doc = description_.types[index].doc;
  }
  SetOptionalBstr(pBstrName, name);
  SetOptionalBstr(pBstrDocString, doc);
  SetOptionalBstr(pBstrHelpFile, nullptr);
  if (pdwHelpContext) *pdwHelpContext = 0;
  return S_OK;
}

HRESULT DescribedTypeLib::GetTypeComp(ITypeComp** ppTComp) {
  if (ppTComp) *ppTComp = nullptr;
  return E_NOTIMPL;
}
HRESULT DescribedTypeLib::IsName(LPOLESTR, ULONG, BOOL* pfName) {
  if (pfName) *pfName = FALSE;
  return E_NOTIMPL;
}
HRESULT DescribedTypeLib::FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT* pcFound) {
  if (pcFound) *pcFound = 0;
  return E_NOTIMPL;
}

HRESULT CreateDescribedTypeLib(const TypeLibraryDescription& description, std::shared_ptr<void> keepAlive,
                               ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Validation comes first because the object serves the description's entries as they stand. When
  // it fails, keepAlive is dropped on return.
  if (FAILED(ValidateTypeLibrary(description))) return E_INVALIDARG;
  ComPtr<DescribedTypeLib> library;
  HRESULT hr = MakeObject(&library, description, std::move(keepAlive));
  if (FAILED(hr)) return hr;
  *out = library.Detach();
  return S_OK;
}

}  // namespace detail

HRESULT CreateTypeLib(const TypeLibraryDescription& library, ITypeLib** out, Module* owner) {
  std::shared_ptr<void> keepAlive;
  if (owner) {
    owner->Lock();
    // The shared_ptr does not own the module: its deleter undoes the Lock above when the last copy
    // goes. This also balances the count when creation fails.
    keepAlive = std::shared_ptr<void>(owner, [](void* m) { static_cast<Module*>(m)->Unlock(); });
  }
  return detail::CreateDescribedTypeLib(library, std::move(keepAlive), out);
}

}  // namespace kel::com
