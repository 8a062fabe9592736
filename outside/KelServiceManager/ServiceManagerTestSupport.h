#pragma once
// Registers the built KelServiceManager library in the current (private) registry for one test.
#include <filesystem>

#include "platform/win/WinTypes.h"

namespace kel::test {

class RegisteredServiceManager {
 public:
  RegisteredServiceManager();   // dlopens the library beside the test program and runs DllRegisterServer
  ~RegisteredServiceManager();  // DllUnregisterServer
  RegisteredServiceManager(const RegisteredServiceManager&) = delete;
  RegisteredServiceManager& operator=(const RegisteredServiceManager&) = delete;

  HRESULT Registered() const { return registered_; }
  // The library's DllCanUnloadNow (S_OK when nothing holds it).
  HRESULT CanUnloadNow() const;

 private:
  void* library_ = nullptr;
  HRESULT registered_ = -1;
};

std::filesystem::path ServiceManagerLibrary();

}  // namespace kel::test
