#pragma once
// In-process servers found through the registry: HKCR\CLSID\{clsid}\InprocServer32 names a library, which is
// loaded once (dlopen, RTLD_NOW | RTLD_LOCAL) and asked for the class object with DllGetClassObject.
//
// Class objects are cached per CLSID together with the registry generation they were found under, so the
// hot path (CoCreateInstance of a class already used) reads no registry and loads nothing. A change to the
// registry by any process invalidates the entries; an entry whose library path is unchanged keeps its class
// object. CoFreeUnusedLibraries drops the cached class objects first, then unloads every library whose
// DllCanUnloadNow answers S_OK.
#include <memory>
#include <string>

#include "platform/com/ClassFactory.h"
#include "platform/com/ComPtr.h"

namespace kel::com {

// A loaded component library; unloaded (dlclose) when the last holder lets go.
class Library {
 public:
  // Loads path (OpenComponentLibrary) or finds it loaded. Fails with CO_E_DLLNOTFOUND (cannot load; dlerror
  // text with the path in *message) or CO_E_ERRORINDLL (not a complete shared object, or no DllGetClassObject
  // export of its own).
  static HRESULT Load(const std::string& path, std::shared_ptr<Library>* out, std::u16string* message);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& Path() const { return path_; }
  // The export by name when the library itself defines it (not one of its dependencies); null otherwise.
  void* Export(const char* name) const;
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) const;
  HRESULT CanUnloadNow() const;  // S_FALSE when the library does not export DllCanUnloadNow

 private:
  Library(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  void* handle_;
  PFN_DllGetClassObject getClassObject_ = nullptr;
  PFN_DllCanUnloadNow canUnloadNow_ = nullptr;
};

// The class object of clsid's registered in-process server, asked for riid. REGDB_E_CLASSNOTREG when the
// registry names no library. Sets the activation message on failure.
HRESULT GetInprocClassObject(REFCLSID clsid, REFIID riid, void** ppv);
// The same class object as IClassFactory, for CoCreateInstance.
HRESULT GetInprocClassFactory(REFCLSID clsid, ComPtr<IClassFactory>* factory);
void FreeUnusedInprocLibraries();

}  // namespace kel::com
