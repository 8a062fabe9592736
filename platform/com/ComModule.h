#pragma once
// The module object of a component library (or executable server): its object table and the four library
// exports built on it.
//
//   // in the library (one .cpp):
//   extern const char kThingScript[];                     // kel_embed_text(target kThingScript Thing.rgs)
//   kel::com::ComModule& TheModule() {
//     static kel::com::ComModule module(kel::com::ThisBinary(), {
//         {.clsid = CLSID_Thing, .createClassObject = &kel::com::CreateClassObject<kel::com::ClassFactory<CoThing>>,
//          .registrationScript = kThingScript},
//     });
//     return module;
//   }
//   KEL_COM_LIBRARY_EXPORTS(TheModule)                    // DllGetClassObject, DllCanUnloadNow, Dll(Un)RegisterServer
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ClassFactory.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Module.h"
#include "platform/com/Object.h"
#include "platform/com/Registrar.h"

namespace kel::com {

// Makes a class's class object and hands out riid.
using ClassObjectCreator = HRESULT (*)(REFIID riid, void** ppv);

// A creator for a class object class built on Object<>, e.g. CreateClassObject<ClassFactory<CoThing>>.
template <class ClassObject>
HRESULT CreateClassObject(REFIID riid, void** ppv) {
  return CreateObject<ClassObject>(nullptr, riid, ppv);
}

enum class ClassObjectLifetime {
  Cached,      // made on the first request and kept until the module ends (the class object must not hold
               // the module lock just by existing, as ClassFactory<T> does not)
  PerRequest,  // made anew for every DllGetClassObject
};

struct ObjectEntry {
  CLSID clsid;
  ClassObjectCreator createClassObject;
  const char* registrationScript = nullptr;  // UTF-8 registrar script, or null for none
  Replacements replacements = {};            // besides %MODULE%
  ClassObjectLifetime lifetime = ClassObjectLifetime::Cached;
};

// Which binary a module object belongs to: its own lock count and an address inside it.
struct BinaryIdentity {
  Module* module;
  const void* address;
};

// Hidden and inline like ThisModule(): every binary that calls it gets its own answer.
[[gnu::visibility("hidden")]] inline BinaryIdentity ThisBinary() {
  return {&ThisModule(), reinterpret_cast<const void*>(&ThisModule)};
}

class ComModule {
 public:
  ComModule(BinaryIdentity binary, std::vector<ObjectEntry> entries);
  ~ComModule();  // releases the cached class objects
  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;

  // CLASS_E_CLASSNOTAVAILABLE for a class not in the table; E_POINTER for a null ppv. Cached class objects are
  // created under a module-wide lock.
  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
  // S_OK when the module's lock count is 0, else S_FALSE.
  HRESULT CanUnloadNow() const;
  // Run every entry's script (in table order; unregistration in reverse) with %MODULE% set to this binary's
  // absolute path, all in one registry transaction. The registrar's result; its message in LastRegistrarError().
  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  // The absolute path of the binary (the library's file, or the executable).
  std::u16string BinaryPath() const;
  // Releases the cached class objects now (the end of the module).
  void Term();

 private:
  HRESULT RunScripts(RegistrarMode mode);

  BinaryIdentity binary_;
  std::vector<ObjectEntry> entries_;
  std::recursive_mutex mutex_;            // a class object's creation may ask this module for another
  std::vector<ComPtr<IUnknown>> cached_;  // one slot per entry
};

}  // namespace kel::com

// Defines the four library exports on the module object that moduleFunction() returns.
#define KEL_COM_LIBRARY_EXPORTS(moduleFunction)                                                                       \
  extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {     \
    return moduleFunction().GetClassObject(rclsid, riid, ppv);                                                        \
  }                                                                                                                   \
  extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow() { return moduleFunction().CanUnloadNow(); }     \
  extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer() { return moduleFunction().RegisterServer(); } \
  extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer() {                                           \
    return moduleFunction().UnregisterServer();                                                                       \
  }
