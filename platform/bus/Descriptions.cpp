#include "platform/bus/internal/Descriptions.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/ComPtr.h"
#include "platform/com/TypeLibRegistry.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace kel::bus {

std::string BusInterfaceName(std::u16string_view name) { return "org.kel." + kel::ToUtf8(name); }

std::string BusMemberName(const kel::com::MemberDescription& member) {
  const std::string name = kel::ToUtf8(member.name);
  switch (member.kind) {
    case kel::com::InvokeKind::PropertyGet: return "get_" + name;
    case kel::com::InvokeKind::PropertyPut: return "put_" + name;
    default: return name;
  }
}

const kel::com::MemberDescription* DescribedInterface::Member(std::string_view busMember) const {
  for (std::size_t i = 0; i < memberNames.size(); ++i) {
    if (memberNames[i] == busMember) return &type.members[i];
  }
  return nullptr;
}

namespace {

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

struct Entry {
  kel::ComPtr<ITypeLib> library;
  DescribedInterface described;
};

struct Cache {
  std::mutex mutex;
  std::map<GUID, std::unique_ptr<Entry>, GuidLess> entries;  // by IID
  // Interfaces no registered type library described, with the registry generation they were looked up in:
  // every call to an object asks for each interface it is known to have (IUnknown among them), and a look-up
  // is a registry query. A registration since then (a new generation) has them looked up again.
  std::map<GUID, std::uint64_t, GuidLess> misses;
};

Cache& TheCache() {
  static auto* cache = new Cache;  // never destroyed: its libraries back descriptions in use at exit
  return *cache;
}

std::unique_ptr<Entry> Lookup(REFIID iid) {
  kel::win::RegistryKey key;
  std::u16string libText, version;
  if (key.Open(HKEY_CLASSES_ROOT, u"Interface\\" + kel::GuidToString(iid) + u"\\TypeLib", KEY_QUERY_VALUE) !=
          ERROR_SUCCESS ||
      key.GetString(u"", &libText) != ERROR_SUCCESS) {
    return nullptr;
  }
  key.GetString(u"Version", &version);
  GUID libid;
  if (!kel::GuidFromString(libText, &libid)) return nullptr;
  WORD major = 1, minor = 0;
  if (auto dot = version.find(u'.'); dot != std::u16string::npos) {
    major = static_cast<WORD>(std::stoi(kel::ToUtf8(version.substr(0, dot)), nullptr, 16));
    minor = static_cast<WORD>(std::stoi(kel::ToUtf8(version.substr(dot + 1)), nullptr, 16));
  }
  kel::ComPtr<ITypeLib> library;
  if (FAILED(LoadRegTypeLib(libid, major, minor, 0, library.Put()))) return nullptr;
  const kel::com::TypeDescription* type = kel::com::FindType(kel::com::DescriptionOf(library.get()), iid);
  if (!type) return nullptr;
  std::vector<std::string> names;
  for (const auto& member : type->members) names.push_back(BusMemberName(member));
  ITypeLib* raw = library.get();
  return std::unique_ptr<Entry>(
      new Entry{std::move(library), DescribedInterface{*type, raw, BusInterfaceName(type->name), std::move(names)}});
}

}  // namespace

const DescribedInterface* FindDescribedInterface(REFIID iid) {
  Cache& cache = TheCache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.entries.find(iid); it != cache.entries.end()) return &it->second->described;
  }
  // Taken before the look-up: a registration made while it runs leaves a miss that is asked again.
  const std::uint64_t generation = kel::win::RegistryGeneration();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.misses.find(iid); it != cache.misses.end() && it->second == generation) return nullptr;
  }
  std::unique_ptr<Entry> found = Lookup(iid);
  std::lock_guard lock(cache.mutex);
  if (!found) {
    if (cache.misses.size() >= 1024) cache.misses.clear();
    cache.misses[iid] = generation;
    return nullptr;
  }
  return &cache.entries.try_emplace(iid, std::move(found)).first->second->described;
}

}  // namespace kel::bus
