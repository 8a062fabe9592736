#pragma once
// Another implementation of the test class, for a test or benchmark to register in its own process
// (CoRegisterClassObject) and so shadow the library's; its value tells which of the two answered.
#include "platform/com/Module.h"
#include "platform/com/Object.h"
#include "platform/com/testlib/TestThing.h"

inline constexpr LONG kLocalThingValue = 7;

class CoLocalThing final : public kel::com::Object<CoLocalThing, ITestThing> {
 public:
  HRESULT STDMETHODCALLTYPE GetValue(LONG* value) override {
    *value = kLocalThingValue;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetModuleLockCount(LONG* count) override {
    *count = kel::com::ThisModule().LockCount();
    return S_OK;
  }
};
