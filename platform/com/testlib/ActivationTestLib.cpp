// A component library for the activation tests: one class, registered by its own embedded script.
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ComModule.h"
#include "platform/com/testlib/TestThing.h"

// Builds a loadable library around one COM class whose methods return a fixed number and a lock
// count. The exports at the end reach the class through TheModule, whose single entry ties the
// class id to its factory and its registration script.
extern const char kActivationTestLibScript[];

namespace {

class CoTestThing final : public kel::com::Object<CoTestThing, ITestThing> {
 public:
  HRESULT STDMETHODCALLTYPE GetValue(LONG* value) override {
    if (!value) return E_POINTER;
    *value = kTestThingValue;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetModuleLockCount(LONG* count) override {
    if (!count) return E_POINTER;
    *count = kel::com::ThisModule().LockCount();
    return S_OK;
  }
};

// The module is a function-local static, so it is built once, on the first call, even if several
// threads make that call together.
kel::com::ComModule& TheModule() {
  static kel::com::ComModule module(
      kel::com::ThisBinary(),
      {
          {.clsid = CLSID_TestThing,
           .createClassObject = &kel::com::CreateClassObject<kel::com::ClassFactory<CoTestThing>>,
           .registrationScript = kActivationTestLibScript,
           .replacements = {{u"FLAVOUR", u"vanilla 'n' quotes"}}},
      });
  return module;
}

}  // namespace

KEL_COM_LIBRARY_EXPORTS(TheModule)
