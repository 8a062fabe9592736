#pragma once
// Writing one log item as a data-pipe message: the 16-byte class id, then the item's persisted data, as the
// object writer lays it out and the rebuild reads it.
#include <span>
#include <vector>

#include "interfaces/KelLoupeLogItem.h"

namespace kel::loupe {

// Into the caller's buffer, without allocating. KEL_E_LOGITEM_TOO_LARGE when the message does not fit
// (nothing usable is left in the buffer then); *size is the message's length on success.
HRESULT WriteLogItemMessage(IKelLoupeLogItem* item, std::span<BYTE> buffer, std::size_t* size);

// The message as a vector (at most one data-pipe message long); empty when the item cannot be written.
std::vector<BYTE> LogItemMessage(IKelLoupeLogItem* item);

}  // namespace kel::loupe
