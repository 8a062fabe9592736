#pragma once
// The enumerators of the connection point container and of the connection point.
#include <utility>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/ConnectionPoint.h"

namespace kel::loupe {

// Over one connection point; holds `owner` (the container) so the point stays valid.
HRESULT CreateConnectionPointEnumerator(IConnectionPoint* point, IUnknown* owner, IEnumConnectionPoints** out);
// Over a snapshot of the occupied slots: each pair is a counted sink and its cookie.
HRESULT CreateConnectionEnumerator(std::vector<std::pair<ComPtr<IUnknown>, DWORD>> connections,
                                   IEnumConnections** out);

}  // namespace kel::loupe
