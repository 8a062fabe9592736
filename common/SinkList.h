#pragma once
// The connection point's sink slots. A cookie is a slot number counted from 1; Advise takes the first empty
// slot or appends one. Capacity follows the established growth rule (1 slot, then 4, then doubling), which
// decides how many slots a delivery pass walks: the count is read once per item, empty slots are skipped.
// Not thread-safe: its owner's lock guards it.
#include <utility>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"

namespace kel::loupe {

class SinkList {
 public:
  // Puts the sink in a slot and returns its cookie (never 0).
  DWORD Add(ComPtr<IDispatch> sink);
  // Empties slot `cookie`; returns what it held (null when it held nothing or the cookie names no slot).
  ComPtr<IDispatch> Remove(DWORD cookie);
  std::size_t SlotCount() const { return slots_.size(); }
  // A counted copy of slot i (0-based); null for an empty slot or one beyond the list.
  ComPtr<IDispatch> At(std::size_t i) const { return i < slots_.size() ? slots_[i] : ComPtr<IDispatch>(); }
  // Each occupied slot's sink (counted) with its cookie, in slot order: what EnumConnections hands out.
  std::vector<std::pair<ComPtr<IUnknown>, DWORD>> Snapshot() const;

 private:
  std::vector<ComPtr<IDispatch>> slots_;
};

}  // namespace kel::loupe
