// The proxy and type-library component: it carries the kit's type library and registers it, so
// LoadRegTypeLib finds it. Proxies for out-of-process calls will live here too.
#include "platform/com/ComModule.h"
#include "platform/com/TypeLibRegistry.h"
#include "outside/LoupePS/KelLoupeTypeLibrary.h"
#include "platform/win/Text.h"

KEL_EXPORT_TYPE_LIBRARY(kel::loupe::KelLoupeTypeLibrary())

namespace {
kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(kel::com::ThisBinary(), {});
  return module;
}
}  // namespace

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return TheModule().GetClassObject(rclsid, riid, ppv);
}
extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow() { return TheModule().CanUnloadNow(); }
extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer() {
  return kel::com::RegisterTypeLibrary(kel::loupe::KelLoupeTypeLibrary(), kel::ToUtf8(TheModule().BinaryPath()));
}
extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer() {
  return kel::com::UnregisterTypeLibrary(kel::loupe::KelLoupeTypeLibrary());
}
