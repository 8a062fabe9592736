// The monitor is its own moniker: binding it yields the monitor, and its display name is //server/source.
#include "KelLoupe/CoKelLoupe.h"
#include "platform/com/TaskMem.h"
#include "platform/win/Text.h"

namespace kel::loupe {

// Reports the moniker's own class, not CLSID_KelLoupe, under which the monitor's errors and type
// information go.
HRESULT CoKelLoupe::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_KelLoupeMoniker;
  return S_OK;
}

HRESULT CoKelLoupe::IsDirty() { return E_NOTIMPL; }
HRESULT CoKelLoupe::Load(IStream*) { return E_NOTIMPL; }
HRESULT CoKelLoupe::Save(IStream*, BOOL) { return E_NOTIMPL; }
HRESULT CoKelLoupe::GetSizeMax(ULARGE_INTEGER*) { return E_NOTIMPL; }

// Binding creates nothing: the caller gets another interface on this same running monitor, with
// the reference QueryInterface takes. The bind context and left moniker are ignored.
HRESULT CoKelLoupe::BindToObject(IBindCtx*, IMoniker*, REFIID riidResult, void** ppvResult) {
  return QueryInterface(riidResult, ppvResult);
}

HRESULT CoKelLoupe::BindToStorage(IBindCtx*, IMoniker*, REFIID, void**) { return E_NOTIMPL; }

HRESULT CoKelLoupe::Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker** ppmkReduced) {
  if (!ppmkReduced) return E_POINTER;
  *ppmkReduced = static_cast<IMoniker*>(this);
  // The returned pointer is an owned reference, which the caller releases.
  AddRef();
  return MK_S_REDUCED_TO_SELF;
}

HRESULT CoKelLoupe::ComposeWith(IMoniker*, BOOL, IMoniker**) { return E_NOTIMPL; }
HRESULT CoKelLoupe::Enum(BOOL, IEnumMoniker**) { return E_NOTIMPL; }

// Equality goes by display name without regard to case, so a different object naming //SRV/app
// equals //srv/app. Both answers are success codes: callers must compare with S_OK, as SUCCEEDED
// cannot tell them apart.
HRESULT CoKelLoupe::IsEqual(IMoniker* pmkOtherMoniker) {
  if (!pmkOtherMoniker) return E_POINTER;
  ComPtr<IBindCtx> bindContext;
  HRESULT hr = CreateBindCtx(0, bindContext.Put());
  if (FAILED(hr)) return hr;
  LPOLESTR other = nullptr;
  hr = pmkOtherMoniker->GetDisplayName(bindContext.get(), nullptr, &other);
  if (FAILED(hr)) return hr;
  LPOLESTR mine = nullptr;
  hr = GetDisplayName(bindContext.get(), nullptr, &mine);
  if (FAILED(hr)) {
    // The other moniker's name is already owned here, so this early exit must free it too.
    CoTaskMemFree(other);
    return hr;
  }
  bool equal = kel::EqualsNoCase(other, mine);
  CoTaskMemFree(other);
  CoTaskMemFree(mine);
  return equal ? S_OK : S_FALSE;
}

HRESULT CoKelLoupe::Hash(DWORD*) { return E_NOTIMPL; }
HRESULT CoKelLoupe::IsRunning(IBindCtx*, IMoniker*, IMoniker*) { return S_OK; }
HRESULT CoKelLoupe::GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) { return E_NOTIMPL; }
HRESULT CoKelLoupe::Inverse(IMoniker**) { return E_NOTIMPL; }
HRESULT CoKelLoupe::CommonPrefixWith(IMoniker*, IMoniker**) { return E_NOTIMPL; }
HRESULT CoKelLoupe::RelativePathTo(IMoniker*, IMoniker**) { return E_NOTIMPL; }

// Server "srv" and source "app" give //srv/app; server "." is left out, giving //app. The caller
// frees the string with CoTaskMemFree.
HRESULT CoKelLoupe::GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* ppszDisplayName) {
  if (!ppszDisplayName) return E_POINTER;
  const std::u16string& server = core_->Server();
  std::u16string name = u"//";
  if (server != u".") name += server + u"/";  // an exact comparison, as the name was written
  name += core_->Source();
  // The size is in bytes and includes the terminator: //app has 5 characters, so 6 two-byte units,
  // 12 bytes.
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::copy(name.begin(), name.end(), out);
  out[name.size()] = u'\0';
  *ppszDisplayName = out;
  return S_OK;
}

HRESULT CoKelLoupe::ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) { return E_NOTIMPL; }

HRESULT CoKelLoupe::IsSystemMoniker(DWORD* pdwMksys) {
  if (!pdwMksys) return E_POINTER;
  *pdwMksys = MKSYS_NONE;
  // S_FALSE is the moniker contract's "not a system moniker", not a failure.
  return S_FALSE;
}

}  // namespace kel::loupe
