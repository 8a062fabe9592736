/*
 * Builds the two COM enumerators through which a client walks connection points and live
 * connections. A create function fills an item list that stays fixed for the enumerator's life.
 * The shared base walks that list by position and asks the derived class, through HandOut, for a
 * copy that carries its own reference. A clone gets the same items, position and extra reference,
 * and from then on the two move independently.
 */
#include "common/KelLoupeEnumerators.h"

#include "platform/com/Object.h"

namespace kel::loupe {
namespace {

// The shared walk of both enumerators: Next hands out counted copies, Skip and Reset move the position, Clone
// copies the position.
template <class Derived, class IEnum, class Item, class Out>
class EnumeratorBase : public kel::com::Object<Derived, IEnum> {
 public:
  HRESULT STDMETHODCALLTYPE Next(ULONG count, Out* items, ULONG* fetched) override {
    // A null fetched is allowed only for a single item, because otherwise the caller could not
    // tell how many slots were filled. With two items left and a count of 3, two are written,
    // fetched becomes 2 and the result is S_FALSE.
    if (!items || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && position_ < items_.size(); ++n, ++position_)
      items[n] = static_cast<Derived*>(this)->HandOut(items_[position_]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    // position_ never passes the size, so this cannot wrap. With one item left, Skip(3) stops at
    // the end and returns S_FALSE.
    std::size_t left = items_.size() - position_;
    position_ += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnum** out) override {
    if (!out) return E_POINTER;
    ComPtr<IEnum> copy;
    HRESULT hr = kel::com::CreateObject<Derived>(nullptr, IID_PPV_ARGS(copy.Put()), items_, position_, extra_);
    if (SUCCEEDED(hr)) *out = copy.Detach();
    return hr;
  }

 protected:
  EnumeratorBase(std::vector<Item> items, std::size_t position, ComPtr<IUnknown> extra)
      : items_(std::move(items)), position_(position), extra_(std::move(extra)) {}

  std::vector<Item> items_;
  std::size_t position_;
  // Held for the enumerator's whole life and handed on to clones. The point enumerator keeps its
  // owner here, since its items are uncounted pointers.
  ComPtr<IUnknown> extra_;
};

class PointEnumerator final
    : public EnumeratorBase<PointEnumerator, IEnumConnectionPoints, IConnectionPoint*, IConnectionPoint*> {
 public:
  PointEnumerator(std::vector<IConnectionPoint*> items, std::size_t position, ComPtr<IUnknown> owner)
      : EnumeratorBase(std::move(items), position, std::move(owner)) {}
  IConnectionPoint* HandOut(IConnectionPoint* p) {
    p->AddRef();
    return p;
  }
};

using Connection = std::pair<ComPtr<IUnknown>, DWORD>;

class ConnectionEnumerator final
    : public EnumeratorBase<ConnectionEnumerator, IEnumConnections, Connection, CONNECTDATA> {
 public:
  ConnectionEnumerator(std::vector<Connection> items, std::size_t position, ComPtr<IUnknown> unused)
      : EnumeratorBase(std::move(items), position, std::move(unused)) {}
  CONNECTDATA HandOut(const Connection& c) {
    // CONNECTDATA holds a raw pointer, so this reference passes to the caller, who must release
    // it.
    c.first->AddRef();
    return CONNECTDATA{c.first.get(), c.second};
  }
};

}  // namespace

HRESULT CreateConnectionPointEnumerator(IConnectionPoint* point, IUnknown* owner, IEnumConnectionPoints** out) {
  return kel::com::CreateObject<PointEnumerator>(nullptr, IID_PPV_ARGS(out), std::vector<IConnectionPoint*>{point},
                                                 std::size_t{0}, ComPtr<IUnknown>::Share(owner));
}

HRESULT CreateConnectionEnumerator(std::vector<Connection> connections, IEnumConnections** out) {
  return kel::com::CreateObject<ConnectionEnumerator>(nullptr, IID_PPV_ARGS(out), std::move(connections),
                                                      std::size_t{0}, ComPtr<IUnknown>());
}

}  // namespace kel::loupe
