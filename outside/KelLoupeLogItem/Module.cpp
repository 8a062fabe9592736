// The library's exports: the class object of KelLoupeLogItem and its self-registration by script.
#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ComModule.h"

extern const char kKelLoupeLogItemScript[];

namespace {

kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(
      kel::com::ThisBinary(),
      {{.clsid = CLSID_KelLoupeLogItem,
        .createClassObject = &kel::com::CreateClassObject<kel::com::ClassFactory<kel::logitem::CoKelLoupeLogItem>>,
        .registrationScript = kKelLoupeLogItemScript}});
  return module;
}

}  // namespace

KEL_COM_LIBRARY_EXPORTS(TheModule)
