#pragma once
// The parameter collection of a log item and its parameters: an ordered list of name + value, names may
// repeat. Like the item, a collection is used by one thread at a time.
#include <vector>

#include "outside/LoupePS/KelLoupeTypeLibrary.h"
#include "outside/KelLoupeLogItem/LogItemFormat.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/Object.h"
#include "interfaces/KelLoupeLogItem.h"

namespace kel::logitem {

// A process-wide, increasing change stamp: whatever was written after a save carries a larger one.
std::uint64_t NextChangeStamp();

class CoKelLoupeLogParam final : public com::Object<CoKelLoupeLogParam, com::DispatchImpl<CoKelLoupeLogParam, IKelLoupeLogParam>> {
 public:
  static const com::TypeLibraryDescription& TypeLibrary() { return kel::loupe::KelLoupeTypeLibrary(); }

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* pbstrName) override;
  HRESULT STDMETHODCALLTYPE put_Name(BSTR bstrName) override;
  HRESULT STDMETHODCALLTYPE get_Value(VARIANT* pvarValue) override;
  HRESULT STDMETHODCALLTYPE put_Value(VARIANT varValue) override;

  const OptionalText& Name() const { return name_; }
  const VARIANT& Value() const { return value_; }
  void SetName(OptionalText name) { name_ = std::move(name); stamp_ = NextChangeStamp(); }
  // Takes over a value that is already storable.
  void AdoptValue(VARIANT value);
  std::uint64_t Stamp() const { return stamp_; }

 private:
  OptionalText name_;
  kel::Variant value_;
  std::uint64_t stamp_ = NextChangeStamp();
};

class CoKelLoupeLogParams final : public com::Object<CoKelLoupeLogParams, com::DispatchImpl<CoKelLoupeLogParams, IKelLoupeLogParams>> {
 public:
  CoKelLoupeLogParams() = default;
  // A collection whose first change stamp is given (0: it counts as unchanged until something changes it).
  explicit CoKelLoupeLogParams(std::uint64_t stamp) : stamp_(stamp) {}

  static const com::TypeLibraryDescription& TypeLibrary() { return kel::loupe::KelLoupeTypeLibrary(); }

  HRESULT STDMETHODCALLTYPE Add(BSTR bstrName, VARIANT varValue) override;
  HRESULT STDMETHODCALLTYPE get_Item(LONG lIndex, IKelLoupeLogParam** ppParam) override;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* plCount) override;
  HRESULT STDMETHODCALLTYPE Clear() override;

  const std::vector<ComPtr<CoKelLoupeLogParam>>& Items() const { return items_; }
  void Replace(std::vector<ComPtr<CoKelLoupeLogParam>> items);
  // The newest change stamp of the collection and every parameter in it.
  std::uint64_t Stamp() const;

 private:
  std::vector<ComPtr<CoKelLoupeLogParam>> items_;
  std::uint64_t stamp_ = NextChangeStamp();
};

}  // namespace kel::logitem
