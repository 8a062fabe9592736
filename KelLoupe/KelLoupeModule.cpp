// The library's module: one class, whose class object parses display names; instances are made only by
// binding. Registration adds the ProgID "KelLoupe" beside "KelLoupeDll", so the "KelLoupe:" scheme that the
// viewer and the poll adapter bind reaches the same live table.
#include "platform/com/ComModule.h"
#include "interfaces/KelLoupe.h"
#include "KelLoupe/KelLoupeClassObject.h"

extern const char kKelLoupeScript[];

namespace {

kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(kel::com::ThisBinary(),
                                    {{.clsid = CLSID_KelLoupe,
                                      .createClassObject = &kel::loupe::KelLoupeClassObject::Create,
                                      .registrationScript = kKelLoupeScript}});
  return module;
}

}  // namespace

KEL_COM_LIBRARY_EXPORTS(TheModule)
