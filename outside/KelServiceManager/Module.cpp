// The library's object table and its four exports.
#include "outside/KelServiceManager/CoKelServiceManager.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ComModule.h"

// Without extern, a const at namespace scope would be private to its own source file.
extern const char kKelServiceManagerScript[];  // KelServiceManager.rgs

namespace {

// The local static is built on the first call, so its use does not depend on initialization order
// between source files.
kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(
      kel::com::ThisBinary(),
      {
          {.clsid = CLSID_KelServiceManager,
           .createClassObject =
               &kel::com::CreateClassObject<kel::com::ClassFactory<kel::servicemanager::CoKelServiceManager>>,
           .registrationScript = kKelServiceManagerScript},
      });
  return module;
}

}  // namespace

KEL_COM_LIBRARY_EXPORTS(TheModule)
