#pragma once
// A test's sink on an object's connection point for one events interface, found through the object's
// IConnectionPointContainer.
#include "platform/com/ConnectionPoint.h"

namespace kel::testing {

// The cookie; 0 with a test failure when the object has no such point or refuses the sink.
DWORD AdviseEvents(IUnknown* object, REFIID events, IUnknown* sink);
// Unadvise's result; E_NOINTERFACE (without a test failure) when the object has no such point.
HRESULT UnadviseEvents(IUnknown* object, REFIID events, DWORD cookie);

}  // namespace kel::testing
