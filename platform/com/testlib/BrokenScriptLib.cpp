// A component library whose registration script is malformed: registering it must fail and change nothing.
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ComModule.h"

extern const char kBrokenScript[];

namespace {

constexpr CLSID CLSID_Broken = kel::MakeGuid("{7A1E0A03-5E61-4B1D-9C2A-00000000A003}");

kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(
      kel::com::ThisBinary(),
      {
          {.clsid = CLSID_Broken, .createClassObject = nullptr, .registrationScript = kBrokenScript},
      });
  return module;
}

}  // namespace

KEL_COM_LIBRARY_EXPORTS(TheModule)
