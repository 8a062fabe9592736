// The poll adapter's library: one creatable class, KelLoupe.Poll.
#include "KelLoupePoll/CoKelLoupePoll.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ComModule.h"

extern const char kKelLoupePollScript[];

namespace {

// Built on the first call, not when the library loads; C++ runs this initialization once even if
// threads race, and later calls return the same module.
kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(
      kel::com::ThisBinary(),
      {{.clsid = CLSID_KelLoupePoll,
        .createClassObject = &kel::com::CreateClassObject<kel::com::ClassFactory<kel::loupe::CoKelLoupePoll>>,
        .registrationScript = kKelLoupePollScript}});
  return module;
}

}  // namespace

KEL_COM_LIBRARY_EXPORTS(TheModule)
