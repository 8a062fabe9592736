/*
 * Finds the type description of an interface by its IID, through the registry and the registered
 * type library. FindDescribedInterface asks the cache first and stores what Lookup finds, so later
 * requests for that interface skip the registry.
 */
#include "platform/bus/internal/Descriptions.h"

#include <map>
#include <mutex>

#include "platform/com/ComPtr.h"
#include "platform/com/TypeLibRegistry.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace kel::bus {
namespace {

// The description is taken from the library, so the two are kept together.
struct Found {
  kel::ComPtr<ITypeLib> library;
  const kel::com::TypeDescription* type = nullptr;
};

struct Cache {
  std::mutex mutex;
  std::map<std::u16string, Found> entries;  // by IID text; misses are not kept (a library may come later)
};

Cache& TheCache() {
  static auto* cache = new Cache;  // never destroyed: its libraries back descriptions in use at exit
  return *cache;
}

Found Lookup(REFIID iid) {
  kel::win::RegistryKey key;
  std::u16string libText, version;
  if (key.Open(HKEY_CLASSES_ROOT, u"Interface\\" + kel::GuidToString(iid) + u"\\TypeLib", KEY_QUERY_VALUE) !=
          ERROR_SUCCESS ||
      key.GetString(u"", &libText) != ERROR_SUCCESS) {
    return {};
  }
  key.GetString(u"Version", &version);
  GUID libid;
  if (!kel::GuidFromString(libText, &libid)) return {};
  // Without a usable Version value 1.0 is assumed. Both parts are hexadecimal: 1.a means major 1,
  // minor 10.
  WORD major = 1, minor = 0;
  if (auto dot = version.find(u'.'); dot != std::u16string::npos) {
    major = static_cast<WORD>(std::stoi(kel::ToUtf8(version.substr(0, dot)), nullptr, 16));
    minor = static_cast<WORD>(std::stoi(kel::ToUtf8(version.substr(dot + 1)), nullptr, 16));
  }
  Found found;
  if (FAILED(LoadRegTypeLib(libid, major, minor, 0, found.library.Put()))) return {};
  found.type = kel::com::FindType(kel::com::DescriptionOf(found.library.get()), iid);
  return found.type ? found : Found{};
}

}  // namespace

// Returns null for an unknown interface and then leaves library untouched. The library pointer is
// lent without an added reference.
const kel::com::TypeDescription* FindDescribedInterface(REFIID iid, ITypeLib** library) {
  Cache& cache = TheCache();
  const std::u16string key = kel::GuidToString(iid);
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) {
      if (library) *library = it->second.library.get();
      return it->second.type;
    }
  }
  Found found = Lookup(iid);
  if (!found.type) return nullptr;
  std::lock_guard lock(cache.mutex);
  // Lookup ran without the lock, so another thread may have stored the entry first. try_emplace
  // keeps that one, and both callers get the same description.
  auto& entry = cache.entries.try_emplace(key, std::move(found)).first->second;
  if (library) *library = entry.library.get();
  return entry.type;
}

}  // namespace kel::bus
