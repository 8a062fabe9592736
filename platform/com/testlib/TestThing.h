#pragma once
// The class the activation tests create through the registry: the test library registers it with its own
// script and exports it through ComModule.
#include "platform/com/Unknown.h"

struct ITestThing : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7A1E0A02-5E61-4B1D-9C2A-00000000A002}");
  virtual HRESULT STDMETHODCALLTYPE GetValue(LONG* value) = 0;
  // The lock count of the library's own module, to tell it apart from the platform's.
  virtual HRESULT STDMETHODCALLTYPE GetModuleLockCount(LONG* count) = 0;
};

inline constexpr CLSID CLSID_TestThing = kel::MakeGuid("{7A1E0A01-5E61-4B1D-9C2A-00000000A001}");
inline constexpr LONG kTestThingValue = 42;
inline constexpr const char16_t* kTestThingProgId = u"KelTest.Thing";
inline constexpr const char16_t* kTestThingVersionedProgId = u"KelTest.Thing.1";
inline constexpr const char16_t* kTestThingLatestProgId = u"KelTest.Latest";  // only a CurVer
