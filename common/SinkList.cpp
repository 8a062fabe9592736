/*
 * Stores event sinks in a vector whose empty slots are null pointers, so removing one sink leaves
 * the cookies of the others valid.
 */
#include "common/SinkList.h"

namespace kel::loupe {

DWORD SinkList::Add(ComPtr<IDispatch> sink) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) {
      slots_[i] = std::move(sink);
      return static_cast<DWORD>(i + 1);
    }
  }
  std::size_t used = slots_.size();
  // Reached only when no slot is empty: with 4 slots full, the fifth sink grows the list to 8 and
  // gets cookie 5.
  std::size_t capacity = used == 0 ? 1 : used == 1 ? 4 : used * 2;
  slots_.resize(capacity);
  slots_[used] = std::move(sink);
  return static_cast<DWORD>(used + 1);
}

ComPtr<IDispatch> SinkList::Remove(DWORD cookie) {
  if (cookie == 0 || cookie > slots_.size()) return {};
  ComPtr<IDispatch> sink = std::move(slots_[cookie - 1]);
  slots_[cookie - 1] = nullptr;
  // A longer list keeps its capacity even when all its slots are empty.
  if (slots_.size() == 1) slots_.clear();
  return sink;
}

std::vector<std::pair<ComPtr<IUnknown>, DWORD>> SinkList::Snapshot() const {
  std::vector<std::pair<ComPtr<IUnknown>, DWORD>> out;
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i]) out.emplace_back(ComPtr<IUnknown>::Share(slots_[i].get()), static_cast<DWORD>(i + 1));
  return out;
}

}  // namespace kel::loupe
