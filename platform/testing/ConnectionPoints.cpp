/*
 * Attaches and detaches a test's event sinks; both directions look the connection point up afresh
 * through PointOf, so the cookie is all a caller keeps between them.
 */
#include "platform/testing/ConnectionPoints.h"

#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"

namespace kel::testing {

namespace {

// Null when the object has no container or the container yields no point, so callers test it
// before use.
ComPtr<IConnectionPoint> PointOf(IUnknown* object, REFIID events) {
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  if (SUCCEEDED(object->QueryInterface(IID_PPV_ARGS(container.Put())))) {
    container->FindConnectionPoint(events, point.Put());
  }
  return point;
}

}  // namespace

DWORD AdviseEvents(IUnknown* object, REFIID events, IUnknown* sink) {
  ComPtr<IConnectionPoint> point = PointOf(object, events);
  DWORD cookie = 0;
  if (!point) {
    ADD_FAILURE() << "no connection point for the events interface";
    return 0;
  }
  EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
  return cookie;
}

HRESULT UnadviseEvents(IUnknown* object, REFIID events, DWORD cookie) {
  ComPtr<IConnectionPoint> point = PointOf(object, events);
  return point ? point->Unadvise(cookie) : E_NOINTERFACE;
}

}  // namespace kel::testing
