// MkParseDisplayName, CoGetObject and BindMoniker. A display name "Scheme:rest" is handed whole to the parser of the class
// whose ProgID is Scheme; file names and the other forms of the original parser are not supported.
#include <string>

#include "platform/com/Activation.h"
#include "platform/com/internal/ClassTable.h"
#include "platform/com/Moniker.h"

// Both outputs are cleared before the other arguments are checked, so once the two output pointers
// are valid a failed call leaves *ppmk null. *pchEaten is then 0, or the parser's own count if a
// parser was reached.
HRESULT MkParseDisplayName(IBindCtx* pbc, LPCOLESTR szUserName, ULONG* pchEaten, IMoniker** ppmk) {
  if (!ppmk || !pchEaten) return E_POINTER;
  *ppmk = nullptr;
  *pchEaten = 0;
  if (!pbc || !szUserName) return E_INVALIDARG;
  std::u16string name(szUserName);
  std::size_t colon = name.find(u':');
  // Position 0 means an empty scheme, as in ":NoScheme". For "KelTestScheme:x" the colon is at 13,
  // and the 13 characters before it become the scheme.
  if (colon == std::u16string::npos || colon == 0) {
    kel::com::SetActivationMessage(u"display name '" + name + u"' has no scheme");
    return MK_E_SYNTAX;
  }
  std::u16string scheme = name.substr(0, colon);
  CLSID clsid;
  if (FAILED(CLSIDFromProgID(scheme.c_str(), &clsid))) {
    kel::com::SetActivationMessage(u"no class is registered for the scheme '" + scheme + u"'");
    return MK_E_SYNTAX;
  }
  kel::ComPtr<IUnknown> classObject;
  // Unlike a failed ProgID lookup, which becomes MK_E_SYNTAX, an activation error goes back to the
  // caller as it is.
  if (HRESULT hr = CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IUnknown, classObject.PutVoid()); FAILED(hr)) {
    return hr;
  }
  auto parser = classObject.As<IParseDisplayName>();
  if (!parser) {
    kel::com::SetActivationMessage(u"the class of the scheme '" + scheme + u"' does not parse display names");
    return MK_E_SYNTAX;
  }
  ULONG eaten = 0;
  // The interface takes a non-const string, so the parser gets the local copy and not the caller's
  // text.
  HRESULT hr = parser->ParseDisplayName(pbc, name.data(), &eaten, ppmk);
  *pchEaten = eaten;
  if (FAILED(hr) && *ppmk) {
    (*ppmk)->Release();  // a parser that fails hands out nothing
    *ppmk = nullptr;
  }
  return hr;
}

HRESULT CoGetObject(LPCWSTR pszName, BIND_OPTS* pBindOptions, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  kel::ComPtr<IBindCtx> context;
  if (HRESULT hr = CreateBindCtx(0, context.Put()); FAILED(hr)) return hr;
  if (pBindOptions) {
    if (HRESULT hr = context->SetBindOptions(pBindOptions); FAILED(hr)) return hr;
  }
  ULONG eaten = 0;
  kel::ComPtr<IMoniker> moniker;
  if (HRESULT hr = MkParseDisplayName(context.get(), pszName, &eaten, moniker.Put()); FAILED(hr)) return hr;
  // The context used for parsing is used again here, so the caller's options apply to both steps.
  // The null argument says that no moniker stands to the left.
  return moniker->BindToObject(context.get(), nullptr, riid, ppv);
}

HRESULT BindMoniker(IMoniker* pmk, DWORD grfOpt, REFIID iidResult, void** ppvResult) {
  if (!ppvResult) return E_POINTER;
  *ppvResult = nullptr;
  if (!pmk || grfOpt != 0) return E_INVALIDARG;
  kel::ComPtr<IBindCtx> context;
  if (HRESULT hr = CreateBindCtx(0, context.Put()); FAILED(hr)) return hr;
  return pmk->BindToObject(context.get(), nullptr, iidResult, ppvResult);
}
