#pragma once
// An IEnumConnectionPoints over a list of connection points, for a container's EnumConnectionPoints.
#include <vector>

#include "platform/com/ConnectionPoint.h"
#include "platform/com/EnumeratorImpl.h"

namespace kel::com {

namespace detail {
class PointEnumerator final : public EnumeratorImpl<PointEnumerator, IEnumConnectionPoints, ComPtr<IConnectionPoint>,
                                                    IConnectionPoint*> {
 public:
  PointEnumerator(std::vector<ComPtr<IConnectionPoint>> points, std::size_t position, ComPtr<IUnknown> owner)
      : EnumeratorImpl(std::move(points), position, std::move(owner)) {}
  IConnectionPoint* HandOut(const ComPtr<IConnectionPoint>& point) {
    return ComPtr<IConnectionPoint>::Share(point.get()).Detach();
  }
};
}  // namespace detail

// The points are counted while listed; owner (the container) lives as long as the enumerator and its clones.
inline HRESULT EnumeratePoints(std::vector<ComPtr<IConnectionPoint>> points, ComPtr<IUnknown> owner,
                               IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  return CreateObject<detail::PointEnumerator>(nullptr, IID_PPV_ARGS(out), std::move(points), std::size_t{0},
                                               std::move(owner));
}

}  // namespace kel::com
