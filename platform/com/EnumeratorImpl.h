#pragma once
// The walk every IEnumXxx implementation shares, over a list it holds: Next hands out counted copies, Skip
// and Reset move the position, Clone copies the list and the position. Derived says how an item is handed
// out (Out HandOut(const Item&), adding the reference the caller owns) and is constructed from
// (std::vector<Item>, std::size_t position, ComPtr<IUnknown> extra); extra keeps something alive for the
// enumerator's life (the container its items belong to). Not thread-safe: one apartment's object.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Object.h"

namespace kel::com {

template <class Derived, class IEnum, class Item, class Out>
class EnumeratorImpl : public Object<Derived, IEnum> {
 public:
  HRESULT STDMETHODCALLTYPE Next(ULONG count, Out* items, ULONG* fetched) override {
    if (!items || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && position_ < items_.size(); ++n, ++position_)
      items[n] = static_cast<Derived*>(this)->HandOut(items_[position_]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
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
    HRESULT hr = CreateObject<Derived>(nullptr, IID_PPV_ARGS(copy.Put()), items_, position_, extra_);
    if (SUCCEEDED(hr)) *out = copy.Detach();
    return hr;
  }

 protected:
  EnumeratorImpl(std::vector<Item> items, std::size_t position, ComPtr<IUnknown> extra)
      : items_(std::move(items)), position_(position), extra_(std::move(extra)) {}

  std::vector<Item> items_;
  std::size_t position_;
  ComPtr<IUnknown> extra_;
};

}  // namespace kel::com
