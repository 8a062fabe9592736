/*
 * Turns a CLSID into a live class object by reading its library path from the registry, loading
 * that library and calling its DllGetClassObject. Resolve does this for both public getters and
 * remembers the result per class, while Library::Load keeps one loaded library per path. Both maps
 * sit behind one mutex, which is dropped around registry reads, loading and calls into a library,
 * so two threads may do the same work at once and the maps are checked again before storing or
 * erasing. FreeUnusedInprocLibraries empties the class map and lets go of libraries that agree to
 * unload.
 */
#include "platform/com/internal/LibraryCache.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/com/ComponentLibrary.h"
#include "platform/com/internal/ClassTable.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace kel::com {

namespace {

// Member order matters: members are destroyed in reverse, so factory and object are released while
// library still keeps their code loaded.
struct CachedClass {
  std::uint64_t generation = 0;
  std::string path;
  std::shared_ptr<Library> library;
  ComPtr<IUnknown> object;
  ComPtr<IClassFactory> factory;
};

struct Cache {
  std::mutex mutex;
  std::unordered_map<CLSID, CachedClass> classes;
  std::unordered_map<std::string, std::shared_ptr<Library>> libraries;
};

// Never destroyed: releasing class objects during exit could call into libraries already torn down.
Cache& TheCache() {
  static auto* cache = new Cache;
  return *cache;
}

std::u16string Utf16(const std::string& s) { return kel::ToUtf16(s); }

// The registered library path, or REGDB_E_CLASSNOTREG.
HRESULT ReadInprocPath(REFCLSID clsid, std::string* path) {
  std::u16string key = u"CLSID\\" + kel::GuidToString(clsid) + u"\\InprocServer32";
  kel::win::RegistryKey k;
  std::u16string text;
  // A missing key, an unreadable value and an empty path all count as not registered.
  if (k.Open(HKEY_CLASSES_ROOT, key, KEY_QUERY_VALUE) != ERROR_SUCCESS || k.GetString(u"", &text) != ERROR_SUCCESS ||
      text.empty()) {
    SetActivationMessage(u"class " + kel::GuidToString(clsid) + u" is not registered: no HKEY_CLASSES_ROOT\\" + key);
    return REGDB_E_CLASSNOTREG;
  }
  *path = kel::ToUtf8(text);
  return S_OK;
}

HRESULT Resolve(REFCLSID clsid, ComPtr<IUnknown>* object, ComPtr<IClassFactory>* factory) {
  Cache& cache = TheCache();
  // Read before the registry path, so a change made in between leaves the entry stamped with the
  // older generation and the next call looks again.
  std::uint64_t generation = kel::win::RegistryGeneration();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.classes.find(clsid);
    if (it != cache.classes.end() && it->second.generation == generation) {
      if (object) *object = it->second.object;
      if (factory) *factory = it->second.factory;
      return S_OK;
    }
  }
  std::string path;
  if (HRESULT hr = ReadInprocPath(clsid, &path); FAILED(hr)) return hr;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.classes.find(clsid);
    // For example, an entry stamped 7 when the generation is now 9 is restamped 9 and reused if
    // its path is the same, so the library is not asked for a new class object.
    if (it != cache.classes.end() && it->second.path == path) {
      it->second.generation = generation;  // the registry changed elsewhere; this class did not move
      if (object) *object = it->second.object;
      if (factory) *factory = it->second.factory;
      return S_OK;
    }
  }
  std::shared_ptr<Library> library;
  std::u16string message;
  if (HRESULT hr = Library::Load(path, &library, &message); FAILED(hr)) {
    SetActivationMessage(std::move(message));
    return hr;
  }
  ComPtr<IUnknown> found;
  HRESULT hr = library->GetClassObject(clsid, IID_IUnknown, found.PutVoid());
  // A success code with a null object becomes an error, so callers may dereference the object
  // whenever Resolve succeeds.
  if (SUCCEEDED(hr) && !found) hr = CO_E_ERRORINDLL;
  if (FAILED(hr)) {
    SetActivationMessage(u"DllGetClassObject of " + Utf16(path) + u" failed for " + kel::GuidToString(clsid) + u": " +
                         Utf16(kel::DescribeHResult(hr)));
    return hr;
  }
  CachedClass entry{generation, path, library, found, found.As<IClassFactory>()};
  if (object) *object = entry.object;
  if (factory) *factory = entry.factory;
  {
    std::lock_guard lock(cache.mutex);
    std::swap(cache.classes[clsid], entry);
  }
  return S_OK;  // entry now holds what was replaced, released here outside the lock
}

}  // namespace

HRESULT Library::Load(const std::string& path, std::shared_ptr<Library>* out, std::u16string* message) {
  Cache& cache = TheCache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.libraries.find(path); it != cache.libraries.end()) {
      *out = it->second;
      return S_OK;
    }
  }
  // Not under the lock: the library's constructors may activate classes themselves.
  void* handle = nullptr;
  if (HRESULT hr = OpenComponentLibrary(path, &handle, message); FAILED(hr)) return hr;
  // From here the Library owns the handle, so the early return below also closes it.
  std::shared_ptr<Library> library(new Library(path, handle));
  library->getClassObject_ = reinterpret_cast<PFN_DllGetClassObject>(library->Export("DllGetClassObject"));
  library->canUnloadNow_ = reinterpret_cast<PFN_DllCanUnloadNow>(library->Export("DllCanUnloadNow"));
  if (!library->getClassObject_) {
    *message = Utf16(path) + u" does not export DllGetClassObject";
    return CO_E_ERRORINDLL;
  }
  std::lock_guard lock(cache.mutex);
  // emplace leaves an existing entry alone. The lock is declared after library and so is released
  // first, which keeps the dlclose of a losing handle outside the mutex.
  auto [it, inserted] = cache.libraries.emplace(path, library);
  *out = it->second;  // a thread that loaded it at the same time wins; our handle is closed with `library`
  return S_OK;
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

void* Library::Export(const char* name) const {
  void* symbol = dlsym(handle_, name);
  if (!symbol) return nullptr;
  // dlsym also searches the library's dependencies; a component must define its exports itself.
  Dl_info info{};
  struct link_map* map = nullptr;
  if (!dladdr(symbol, &info) || dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
  // Compares load addresses first, then file names, since l_addr is an offset that equals the base
  // address only when the library is linked to start at zero.
  bool own = info.dli_fbase == reinterpret_cast<void*>(map->l_addr) ||
             (info.dli_fname && map->l_name && std::strcmp(info.dli_fname, map->l_name) == 0);
  return own ? symbol : nullptr;
}

HRESULT Library::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) const {
  // An exception from the component is turned into a failure code here, so callers handle only
  // HRESULTs.
  try {
    return getClassObject_(clsid, riid, ppv);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT Library::CanUnloadNow() const {
  if (!canUnloadNow_) return S_FALSE;
  try {
    return canUnloadNow_();
  } catch (...) {
    // A library that throws counts as still in use and stays loaded.
    return S_FALSE;
  }
}

HRESULT GetInprocClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  ComPtr<IUnknown> object;
  if (HRESULT hr = Resolve(clsid, &object, nullptr); FAILED(hr)) return hr;
  return object->QueryInterface(riid, ppv);
}

HRESULT GetInprocClassFactory(REFCLSID clsid, ComPtr<IClassFactory>* factory) {
  if (HRESULT hr = Resolve(clsid, nullptr, factory); FAILED(hr)) return hr;
  // A class object without IClassFactory still resolves and is cached; only this getter reports
  // it, leaving *factory null.
  return *factory ? S_OK : E_NOINTERFACE;
}

void FreeUnusedInprocLibraries() {
  Cache& cache = TheCache();
  std::unordered_map<CLSID, CachedClass> dropped;
  std::vector<std::shared_ptr<Library>> libraries;
  {
    std::lock_guard lock(cache.mutex);
    dropped.swap(cache.classes);
    // These copies keep each library loaded while it is asked about unloading without the lock.
    for (auto& [path, library] : cache.libraries) libraries.push_back(library);
  }
  dropped.clear();  // the cached class objects no longer hold their libraries' lock counts
  for (auto& library : libraries) {
    if (library->CanUnloadNow() != S_OK) continue;
    std::lock_guard lock(cache.mutex);
    // Another thread may have erased or replaced the entry meanwhile, so it is erased only if it
    // still holds this same library. Class objects cached again since the swap hold their own
    // reference, which delays the dlclose.
    if (auto it = cache.libraries.find(library->Path()); it != cache.libraries.end() && it->second == library) {
      cache.libraries.erase(it);
    }
  }
}  // a library whose last holder was this list is closed here

}  // namespace kel::com
