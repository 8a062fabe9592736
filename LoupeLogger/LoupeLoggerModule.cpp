#include "LoupeLogger/LoupeLoggerModule.h"

#include <filesystem>
#include <system_error>

#include "LoupeLogger/CoLoupeLogger.h"
#include "LoupeLogger/LoupeLoggerTypeLibrary.h"
#include "platform/bus/LocalServer.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

extern const char kLoupeLoggerScript[];  // LoupeLogger.rgs

namespace kel::logger {

namespace {

// What /RegServer writes: the script's entries, the type library carried by the library beside the
// executable, and the bus activation file of org.kel.Server.LoupeLogger.
const bus::LocalServer& Server() {
  static const bus::LocalServer server{kLoupeLoggerScript, APPID_LoupeLogger, &LoupeLoggerTypeLibrary(),
                                       "libLoupeLoggerPS.so"};
  return server;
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
        .createClassObject = &com::CreateClassObject<com::ClassFactory<CoLoupeLogger>>}});
  return module;
}

HRESULT RegisterLogger() {
  return InOneTransaction([] {
    std::filesystem::path executable = ToUtf8(TheModule().BinaryPath());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(executable.parent_path() / Server().typeLibraryBinary, ec)) {
      return TYPE_E_CANTLOADLIBRARY;
    }
    return bus::RegisterLocalServer(Server(), executable);
  });
}

HRESULT UnregisterLogger() { return InOneTransaction([] { return bus::UnregisterLocalServer(Server()); }); }

}  // namespace kel::logger
