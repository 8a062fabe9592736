/*
 * Loads component libraries from the folder of the test program and runs the registration function
 * each one exports. A library that cannot be loaded is reported as a test failure on the spot;
 * other errors travel back as an HRESULT, which the bulk function turns into failures.
 */
#include "platform/testing/Components.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/testing/KitComponents.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/WinError.h"

namespace kel::testing {

HRESULT RegisterComponent(const std::string& libraryFileName) {
  std::string path = (BinDir() / libraryFileName).string();
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a test; RTLD_LOCAL
  // keeps the equally named exports of the components apart.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
    return static_cast<HRESULT>(0x800401F8u);  // CO_E_DLLNOTFOUND
  }
  using Register = HRESULT (*)();
  auto reg = reinterpret_cast<Register>(dlsym(library, "DllRegisterServer"));
  HRESULT hr = reg ? reg() : static_cast<HRESULT>(0x800401F9u);  // CO_E_ERRORINDLL
  // Kept loaded: the process's activation layer will load it again by path and share the same copy.
  return hr;
}

void RegisterKitComponents(const std::vector<const char*>& more) {
  for (const std::string& name : KitComponentFiles()) {
    HRESULT hr = RegisterComponent(name);
    // The loop goes on after a failure, so one run names each component that did not register.
    if (FAILED(hr)) ADD_FAILURE() << name << " did not register: 0x" << std::hex << static_cast<unsigned>(hr);
  }
  for (const char* name : more) {
    HRESULT hr = RegisterComponent(name);
    if (FAILED(hr)) ADD_FAILURE() << name << " did not register: 0x" << std::hex << static_cast<unsigned>(hr);
  }
}

}  // namespace kel::testing
