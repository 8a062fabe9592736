// The library's exports: the class object of KelStreamBuffer and its self-registration by script.
#include "outside/KelStreamBuffer/CoKelStreamBuffer.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ComModule.h"

extern const char kKelStreamBufferScript[];

namespace {

kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(
      kel::com::ThisBinary(),
      {{.clsid = CLSID_KelStreamBuffer,
        .createClassObject =
            &kel::com::CreateClassObject<kel::com::ClassFactory<kel::streambuffer::CoKelStreamBuffer>>,
        .registrationScript = kKelStreamBufferScript}});
  return module;
}

}  // namespace

KEL_COM_LIBRARY_EXPORTS(TheModule)
