#include "LoupeLogger/LoupeLoggerModule.h"

#include <filesystem>
#include <system_error>


#include "LoupeLogger/CoLoupeLogger.h"
#include "LoupeLogger/LoupeLoggerTypeLibrary.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/TypeLibRegistry.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

extern const char kLoupeLoggerScript[];  // LoupeLogger.rgs

namespace kel::logger {

namespace {

constexpr char kTypeLibraryBinary[] = "libLoupeLoggerPS.so";

// The library that carries the type library for clients, beside this executable.
HRESULT RegisterTypeLibraryBesideExecutable() {
  std::filesystem::path binary = std::filesystem::path(ToUtf8(TheModule().BinaryPath())).parent_path() /
                                 kTypeLibraryBinary;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(binary, ec)) return TYPE_E_CANTLOADLIBRARY;
  return com::RegisterTypeLibrary(LoupeLoggerTypeLibrary(), binary);
}

// Every step or none: the registrar's and the type library's transactions join this one.
template <class Steps>
HRESULT InOneTransaction(Steps&& steps) {
  win::RegistryTransaction transaction;
  if (LSTATUS e = transaction.Status()) return HRESULT_FROM_WIN32(e);
  if (HRESULT hr = steps(); FAILED(hr)) return hr;
  if (LSTATUS e = transaction.Commit()) return HRESULT_FROM_WIN32(e);
  return S_OK;
}

}  // namespace

com::ComModule& TheModule() {
  static com::ComModule module(
      com::ThisBinary(),
      {{.clsid = CLSID_KelLoupeLogger,
        .createClassObject = &com::CreateClassObject<com::ClassFactory<CoLoupeLogger>>,
        .registrationScript = kLoupeLoggerScript}});
  return module;
}

HRESULT RegisterLogger() {
  return InOneTransaction([] {
    HRESULT hr = TheModule().RegisterServer();
    if (FAILED(hr)) return hr;
    return RegisterTypeLibraryBesideExecutable();
  });
}

HRESULT UnregisterLogger() {
  return InOneTransaction([] {
    HRESULT hr = com::UnregisterTypeLibrary(LoupeLoggerTypeLibrary());
    if (FAILED(hr)) return hr;
    return TheModule().UnregisterServer();
  });
}

}  // namespace kel::logger
