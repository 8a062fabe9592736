/*
 * Serves class objects from a table of entries and registers the same entries in the registry.
 * Requests look up the class, then either create a class object each time or share one cached per
 * entry under the mutex. Registration finds the binary's own path, hands it to the scripts as
 * MODULE and commits only after they have all succeeded.
 */
#include "platform/com/ComModule.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>

#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace kel::com {

ComModule::ComModule(BinaryIdentity binary, std::vector<ObjectEntry> entries)
    : binary_(binary), entries_(std::move(entries)), cached_(entries_.size()) {}

ComModule::~ComModule() { Term(); }

// Moves the references out first because a final Release can run code that calls back into this
// module. The emptied slots are null, so a second Term, as from the destructor, finds nothing to
// release.
void ComModule::Term() {
  std::vector<ComPtr<IUnknown>> released;
  {
    std::lock_guard lock(mutex_);
    for (auto& c : cached_) released.push_back(std::move(c));
  }
}  // released outside the lock

HRESULT ComModule::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The first entry with a matching clsid decides; a duplicate further down is not reached.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const ObjectEntry& e = entries_[i];
    if (e.clsid != clsid) continue;
    if (!e.createClassObject) return CLASS_E_CLASSNOTAVAILABLE;
    if (e.lifetime == ClassObjectLifetime::PerRequest) return e.createClassObject(riid, ppv);
    ComPtr<IUnknown> object;
    {
      // Held across the creation so that two simultaneous first requests cannot make two class
      // objects.
      std::lock_guard lock(mutex_);
      if (!cached_[i]) {
        HRESULT hr = e.createClassObject(IID_IUnknown, cached_[i].PutVoid());
        if (FAILED(hr)) return hr;
      }
      // A reference of its own keeps the object alive after the lock is let go, even if Term
      // empties the slot meanwhile.
      object = cached_[i];
    }
    return object->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ComModule::CanUnloadNow() const { return binary_.module->LockCount() == 0 ? S_OK : S_FALSE; }

std::u16string ComModule::BinaryPath() const {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (!dladdr1(binary_.address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return u"";
  std::filesystem::path path;
  if (map && map->l_name && map->l_name[0]) {
    path = map->l_name;
  } else {
    // The main program has no name of its own in the link map.
    std::error_code ec;
    // The error_code overload does not throw; a failure leaves the path empty, which is caught
    // below.
    path = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  if (path.empty()) return u"";
  std::error_code ec;
  // Resolved against the current directory at the time of this call, so a library loaded by a
  // relative path depends on that directory not having changed.
  if (path.is_relative()) path = std::filesystem::absolute(path, ec);
  return kel::ToUtf16(path.lexically_normal().string());
}

HRESULT ComModule::RunScripts(RegistrarMode mode) {
  std::u16string path = BinaryPath();
  if (path.empty()) return E_FAIL;
  kel::win::RegistryTransaction transaction;
  if (LSTATUS e = transaction.Status()) return HRESULT_FROM_WIN32(e);
  auto run = [&](const ObjectEntry& e) -> HRESULT {
    if (!e.registrationScript) return S_OK;
    // Works on a copy so that MODULE is not added to the table again on each run.
    Replacements replacements = e.replacements;
    replacements.push_back({u"MODULE", path});
    return RunRegistrarScript(std::string_view(e.registrationScript), mode, replacements);
  };
  if (mode == RegistrarMode::Register) {
    for (const ObjectEntry& e : entries_) {
      // Leaves before Commit, as does the loop below.
      if (HRESULT hr = run(e); FAILED(hr)) return hr;
    }
  } else {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (HRESULT hr = run(*it); FAILED(hr)) return hr;
    }
  }
  if (LSTATUS e = transaction.Commit()) return HRESULT_FROM_WIN32(e);
  return S_OK;
}

HRESULT ComModule::RegisterServer() { return RunScripts(RegistrarMode::Register); }

HRESULT ComModule::UnregisterServer() { return RunScripts(RegistrarMode::Unregister); }

}  // namespace kel::com
