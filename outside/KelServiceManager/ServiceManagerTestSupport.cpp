/*
 * Loads the built service manager library, registers it on construction and unregisters it on
 * destruction, calling its exported entry points by name through dlsym.
 */
#include "outside/KelServiceManager/ServiceManagerTestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/com/ClassFactory.h"
#include "platform/com/HResult.h"
#include "platform/testing/PrivateWorld.h"

namespace kel::test {

std::filesystem::path ServiceManagerLibrary() { return testing::BinDir() / "libKelServiceManager.so"; }

RegisteredServiceManager::RegisteredServiceManager() {
  library_ = dlopen(ServiceManagerLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    ADD_FAILURE() << "cannot load " << ServiceManagerLibrary() << ": " << dlerror();
    return;
  }
  auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(library_, "DllRegisterServer"));
  // A missing export counts as a failed registration.
  registered_ = reg ? reg() : E_FAIL;
  EXPECT_EQ(registered_, S_OK);
}

RegisteredServiceManager::~RegisteredServiceManager() {
  if (!library_) return;
  // Unregistering has to come before dlclose, since the function called lives in the library. It
  // runs even when registration failed.
  if (auto unreg = reinterpret_cast<PFN_DllUnregisterServer>(dlsym(library_, "DllUnregisterServer"))) unreg();
  dlclose(library_);
}

HRESULT RegisteredServiceManager::CanUnloadNow() const {
  auto can = library_ ? reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(library_, "DllCanUnloadNow")) : nullptr;
  // E_FAIL stands for a library that did not load or lacks the export, so it cannot be mistaken
  // for S_OK or S_FALSE.
  return can ? can() : E_FAIL;
}

}  // namespace kel::test
