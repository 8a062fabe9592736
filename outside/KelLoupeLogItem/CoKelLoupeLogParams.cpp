/*
 * Holds named parameter values and hands them out through COM. Incoming values pass
 * CopyStorableValue before they are kept, so Writer::Value can later write whatever the collection
 * holds. Each change draws a fresh number from NextChangeStamp, and the collection's Stamp folds
 * in those of its parameters, so comparing it with an earlier reading reveals a change at either
 * level.
 */
#include "outside/KelLoupeLogItem/CoKelLoupeLogParams.h"

#include <algorithm>
#include <atomic>

namespace kel::logitem {

// fetch_add returns the old value, so the first stamp is 1. Relaxed order is enough because only
// the counter itself matters.
std::uint64_t NextChangeStamp() {
  static std::atomic<std::uint64_t> stamp{0};
  return stamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

HRESULT CoKelLoupeLogParam::get_Name(BSTR* pbstrName) {
  if (!pbstrName) return E_POINTER;
  *pbstrName = BstrFromText(name_);
  // A null name is a valid result; only a name that produced no BSTR means out of memory.
  return name_ && !*pbstrName ? E_OUTOFMEMORY : S_OK;
}

HRESULT CoKelLoupeLogParam::put_Name(BSTR bstrName) {
  SetName(TextFromBstr(bstrName));
  return S_OK;
}

HRESULT CoKelLoupeLogParam::get_Value(VARIANT* pvarValue) {
  if (!pvarValue) return E_POINTER;
  VariantInit(pvarValue);
  return VariantCopy(pvarValue, &value_);
}

HRESULT CoKelLoupeLogParam::put_Value(VARIANT varValue) {
  // On failure value_ keeps its old content, so the stamp stays too.
  HRESULT hr = CopyStorableValue(varValue, &value_);
  if (SUCCEEDED(hr)) stamp_ = NextChangeStamp();
  return hr;
}

// Takes ownership by a bitwise copy: the caller must not clear its value afterwards.
void CoKelLoupeLogParam::AdoptValue(VARIANT value) {
  VariantClear(&value_);
  static_cast<VARIANT&>(value_) = value;
  stamp_ = NextChangeStamp();
}

HRESULT CoKelLoupeLogParams::Add(BSTR bstrName, VARIANT varValue) {
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = CopyStorableValue(varValue, &value);
  if (FAILED(hr)) return hr;
  ComPtr<CoKelLoupeLogParam> param;
  if (FAILED(hr = com::MakeObject(&param))) {
    // Until AdoptValue runs, the copied value still belongs to this method.
    VariantClear(&value);
    return hr;
  }
  param->SetName(TextFromBstr(bstrName));
  param->AdoptValue(value);
  items_.push_back(std::move(param));
  stamp_ = NextChangeStamp();
  return S_OK;
}

HRESULT CoKelLoupeLogParams::get_Item(LONG lIndex, IKelLoupeLogParam** ppParam) {
  if (!ppParam) return E_POINTER;
  *ppParam = nullptr;
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (lIndex < 0 || static_cast<std::size_t>(lIndex) >= items_.size()) return DISP_E_BADINDEX;
  *ppParam = ComPtr<IKelLoupeLogParam>::Share(items_[static_cast<std::size_t>(lIndex)].get()).Detach();
  return S_OK;
}

HRESULT CoKelLoupeLogParams::get_Count(LONG* plCount) {
  if (!plCount) return E_POINTER;
  *plCount = static_cast<LONG>(items_.size());
  return S_OK;
}

HRESULT CoKelLoupeLogParams::Clear() {
  items_.clear();
  // Removed parameters no longer count in Stamp, so the collection needs a new stamp of its own.
  stamp_ = NextChangeStamp();
  return S_OK;
}

void CoKelLoupeLogParams::Replace(std::vector<ComPtr<CoKelLoupeLogParam>> items) {
  items_ = std::move(items);
  stamp_ = NextChangeStamp();
}

std::uint64_t CoKelLoupeLogParams::Stamp() const {
  std::uint64_t newest = stamp_;
  for (const auto& p : items_) newest = std::max(newest, p->Stamp());
  return newest;
}

}  // namespace kel::logitem
