/*
 * Builds the COM enumerators for a container's connection point and for a point's current
 * connections. Both rest on shared enumerator code; what is added here is how a stored connection
 * becomes a CONNECTDATA.
 */
#include "common/KelLoupeEnumerators.h"

#include "platform/com/EnumeratorImpl.h"
#include "platform/com/PointEnumerator.h"

namespace kel::loupe {
namespace {

using kel::com::EnumeratorImpl;

using Connection = std::pair<ComPtr<IUnknown>, DWORD>;

class ConnectionEnumerator final
    : public EnumeratorImpl<ConnectionEnumerator, IEnumConnections, Connection, CONNECTDATA> {
 public:
  ConnectionEnumerator(std::vector<Connection> items, std::size_t position, ComPtr<IUnknown> unused)
      : EnumeratorImpl(std::move(items), position, std::move(unused)) {}
  // CONNECTDATA holds a plain pointer, so the reference added here passes to the caller, who must
  // release it.
  CONNECTDATA HandOut(const Connection& c) {
    c.first->AddRef();
    return CONNECTDATA{c.first.get(), c.second};
  }
};

}  // namespace

HRESULT CreateConnectionPointEnumerator(IConnectionPoint* point, IUnknown* owner, IEnumConnectionPoints** out) {
  return kel::com::EnumeratePoints({ComPtr<IConnectionPoint>::Share(point)}, ComPtr<IUnknown>::Share(owner), out);
}

HRESULT CreateConnectionEnumerator(std::vector<Connection> connections, IEnumConnections** out) {
  // No owner is kept alive: each stored pair holds its own reference to its sink.
  return kel::com::CreateObject<ConnectionEnumerator>(nullptr, IID_PPV_ARGS(out), std::move(connections),
                                                      std::size_t{0}, ComPtr<IUnknown>());
}

}  // namespace kel::loupe
