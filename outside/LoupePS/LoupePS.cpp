// The proxy and type-library component: it carries the kit's type library and registers it, so
// LoadRegTypeLib finds it (and with it the bus layer's generic proxies and stubs), and it serves the kit's
// error object class, so that error objects that cross processes by value are rebuilt on the far side.
#include "common/CoKelErrorInfo.h"
#include "outside/LoupePS/KelLoupeTypeLibrary.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ComModule.h"
#include "platform/com/TypeLibRegistry.h"
#include "platform/win/Text.h"

extern const char kLoupePSScript[];  // LoupePS.rgs

KEL_EXPORT_TYPE_LIBRARY(kel::loupe::KelLoupeTypeLibrary())

namespace {
kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(
      kel::com::ThisBinary(),
      {
          {.clsid = CLSID_KelErrorInfo,
           .createClassObject = &kel::com::CreateClassObject<kel::com::ClassFactory<kel::CoKelErrorInfo>>,
           .registrationScript = kLoupePSScript},
      });
  return module;
}
}  // namespace

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return TheModule().GetClassObject(rclsid, riid, ppv);
}
extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow() { return TheModule().CanUnloadNow(); }
extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer() {
  if (HRESULT hr = TheModule().RegisterServer(); FAILED(hr)) return hr;
  return kel::com::RegisterTypeLibrary(kel::loupe::KelLoupeTypeLibrary(), kel::ToUtf8(TheModule().BinaryPath()));
}
extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer() {
  HRESULT hr = TheModule().UnregisterServer();
  HRESULT typeLibrary = kel::com::UnregisterTypeLibrary(kel::loupe::KelLoupeTypeLibrary());
  return FAILED(hr) ? hr : typeLibrary;
}
