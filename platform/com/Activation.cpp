/*
 * Finds class objects, creates instances from them, and translates between CLSIDs, ProgIDs and
 * their text forms. Both activation entry points go through FindClassObject, one asking for any
 * class object and the other for a factory; classes registered through CoRegisterClassObject land
 * in the table it searches first. ProgID lookups read the registry behind a cache shared by all
 * threads. Strings handed out are task memory, which the caller frees with CoTaskMemFree.
 */
#include "platform/com/Activation.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/com/internal/ClassTable.h"
#include "platform/com/internal/LibraryCache.h"
#include "platform/com/TaskMem.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace {

using kel::ComPtr;
using kel::com::ClassTable;

// A context with none of these bits is rejected as invalid. CLSCTX_REMOTE_SERVER alone passes that
// check, but only the class table can then answer it.
constexpr DWORD kServerContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Where a class object comes from, in order: this process's own registrations, the registered in-process
// server, a local server.
HRESULT FindClassObject(REFCLSID clsid, DWORD context, ComPtr<IUnknown>* object, ComPtr<IClassFactory>* factory) {
  // Callers pass exactly one of object and factory. Where factory is null, object is used without
  // a check.
  if (!(context & kServerContexts)) return E_INVALIDARG;
  if (ComPtr<IUnknown> registered = ClassTable::Instance().Find(clsid, context)) {
    if (factory) {
      // A registered object that is no class factory ends the search with that error; the
      // registered servers are not tried in its place.
      HRESULT hr = registered.As(factory);
      if (FAILED(hr)) return hr;
    }
    if (object) *object = std::move(registered);
    return S_OK;
  }
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) {
    if (factory) {
      hr = kel::com::GetInprocClassFactory(clsid, factory);
    } else {
      hr = kel::com::GetInprocClassObject(clsid, IID_IUnknown, object->PutVoid());
    }
    // Only "not registered" moves on to a local server. Any other failure is returned as it
    // stands, so a broken in-process server is reported and not hidden by the next attempt.
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  if (context & CLSCTX_LOCAL_SERVER) {
    // Without an activator the result stays REGDB_E_CLASSNOTREG, and the activation message says
    // why.
    if (auto activator = kel::com::CurrentLocalServerActivator()) {
      if (factory) return activator(clsid, IID_IClassFactory, factory->PutVoid());
      return activator(clsid, IID_IUnknown, object->PutVoid());
    }
    kel::com::SetActivationMessage(u"class " + kel::GuidToString(clsid) +
                                   u" is not registered in process, and local servers are not available yet");
  }
  return hr;
}

HRESULT CopyToTaskMem(std::u16string_view text, LPOLESTR* out) {
  // One unit more for the terminator: "abc" takes 4 units, 8 bytes. On failure out is left alone,
  // so callers set it to null beforehand.
  auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), p);
  p[text.size()] = 0;
  *out = p;
  return S_OK;
}

// ProgID -> CLSID answers, valid while the registry generation they were read under is current.
struct ProgIdCache {
  std::mutex mutex;
  std::unordered_map<std::u16string, std::pair<std::uint64_t, CLSID>> entries;  // by folded ProgID
};

ProgIdCache& TheProgIdCache() {
  // Never deleted, so a lookup made while static objects are being destroyed still finds a live
  // cache.
  static auto* cache = new ProgIdCache;
  return *cache;
}

// HKCR\ProgID\CLSID, following CurVer to the current version's ProgID.
HRESULT ReadProgId(std::u16string progId, CLSID* clsid) {
  // Reads at most four keys. If "A.App" has no CLSID but its CurVer says "A.App.2", the second
  // round looks there. The limit ends a ring such as A to B to A; a name that points to itself is
  // caught below.
  for (int hop = 0; hop < 4; ++hop) {
    kel::win::RegistryKey key;
    if (key.Open(HKEY_CLASSES_ROOT, progId, KEY_QUERY_VALUE) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
    kel::win::RegistryKey clsidKey;
    std::u16string text;
    if (clsidKey.Open(key.get(), u"CLSID", KEY_QUERY_VALUE) == ERROR_SUCCESS &&
        clsidKey.GetString(u"", &text) == ERROR_SUCCESS) {
      // A CLSID value that is present but malformed ends the lookup; CurVer is not tried after it.
      return kel::GuidFromString(text, clsid) ? S_OK : CO_E_CLASSSTRING;
    }
    kel::win::RegistryKey curVer;
    std::u16string next;
    if (curVer.Open(key.get(), u"CurVer", KEY_QUERY_VALUE) != ERROR_SUCCESS ||
        curVer.GetString(u"", &next) != ERROR_SUCCESS || kel::EqualsNoCase(next, progId)) {
      return CO_E_CLASSSTRING;
    }
    progId = std::move(next);
  }
  return CO_E_CLASSSTRING;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IUnknown> object;
  if (HRESULT hr = FindClassObject(rclsid, dwClsContext, &object, nullptr); FAILED(hr)) return hr;
  // The caller gets its own reference through riid, and the local one is released on return.
  return object->QueryInterface(riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  ComPtr<IClassFactory> factory;
  if (HRESULT hr = FindClassObject(rclsid, dwClsContext, nullptr, &factory); FAILED(hr)) return hr;
  return kel::com::CreateInstanceFrom(factory.get(), rclsid, pUnkOuter, riid, ppv);
}

namespace kel::com {

// Pairs the counters of the two sources a class is looked up in, the registry and this process's
// own registrations.
ActivationState CurrentActivationState() {
  return {kel::win::RegistryGeneration(), ClassTable::Instance().Revision()};
}

HRESULT CreateInstanceFrom(IClassFactory* factory, REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Callers expect an HRESULT, so an exception from the class's own code stops here and becomes
  // E_UNEXPECTED, with the class named in the activation message.
  try {
    return factory->CreateInstance(outer, riid, ppv);
  } catch (...) {
    SetActivationMessage(u"an exception left CreateInstance of " + kel::GuidToString(clsid));
    return E_UNEXPECTED;
  }
}

}  // namespace kel::com

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister) {
  return ClassTable::Instance().Register(rclsid, pUnk, dwClsContext, flags, lpdwRegister);
}

HRESULT CoRevokeClassObject(DWORD dwRegister) { return ClassTable::Instance().Revoke(dwRegister); }

HRESULT CoResumeClassObjects() { return ClassTable::Instance().Resume(); }

HRESULT CoSuspendClassObjects() {
  ClassTable::Instance().Suspend();
  return S_OK;
}

void CoFreeUnusedLibraries() { kel::com::FreeUnusedInprocLibraries(); }

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = GUID_NULL;
  std::u16string_view progId(lpszProgID);
  // A ProgID names one key under the classes root; a separator would reach elsewhere.
  if (progId.empty() || progId.find(u'\\') != std::u16string_view::npos) return CO_E_CLASSSTRING;
  // Folded, so that spellings differing only in case share one entry.
  std::u16string folded = kel::FoldCase(progId);
  // Taken before the registry is read. If a key changes during the read, the answer is stored
  // under the old generation and the next lookup reads again; taken afterwards, a stale answer
  // could pass as current.
  std::uint64_t generation = kel::win::RegistryGeneration();
  ProgIdCache& cache = TheProgIdCache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(folded); it != cache.entries.end() && it->second.first == generation) {
      *lpclsid = it->second.second;
      return S_OK;
    }
  }
  CLSID found;
  // Read without the lock, so a slow read holds up no other thread. Two threads may read the same
  // name, and the later one overwrites the entry. Failures are not cached.
  HRESULT hr = ReadProgId(std::u16string(progId), &found);
  if (FAILED(hr)) return hr;
  {
    std::lock_guard lock(cache.mutex);
    // Drops everything at once: the map grows to 1025 entries, and the next store leaves just its
    // own.
    if (cache.entries.size() > 1024) cache.entries.clear();  // bounded; names come from outside
    cache.entries[folded] = {generation, found};
  }
  *lpclsid = found;
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  kel::win::RegistryKey key;
  std::u16string progId;
  // An empty ProgID counts as none.
  if (key.Open(HKEY_CLASSES_ROOT, u"CLSID\\" + kel::GuidToString(clsid) + u"\\ProgID", KEY_QUERY_VALUE) !=
          ERROR_SUCCESS ||
      key.GetString(u"", &progId) != ERROR_SUCCESS || progId.empty()) {
    return REGDB_E_CLASSNOTREG;
  }
  return CopyToTaskMem(progId, lplpszProgID);
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
  if (!pclsid) return E_INVALIDARG;
  *pclsid = GUID_NULL;
  // Null text is no error: it gives GUID_NULL and S_OK.
  if (!lpsz) return S_OK;
  // A leading brace decides: such text must be a GUID and is never tried as a ProgID. Every
  // failure on either path is reported as CO_E_CLASSSTRING.
  if (lpsz[0] == u'{') return kel::GuidFromString(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
  return SUCCEEDED(CLSIDFromProgID(lpsz, pclsid)) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) {
  if (!lpiid) return E_INVALIDARG;
  *lpiid = GUID_NULL;
  if (!lpsz) return S_OK;
  // Unlike CLSIDFromString, takes GUID text only.
  return kel::GuidFromString(lpsz, lpiid) ? S_OK : CO_E_IIDSTRING;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
  if (!lplpsz) return E_INVALIDARG;
  *lplpsz = nullptr;
  return CopyToTaskMem(kel::GuidToString(rclsid), lplpsz);
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) { return StringFromCLSID(rclsid, lplpsz); }
