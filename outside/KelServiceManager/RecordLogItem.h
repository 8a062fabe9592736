#pragma once
// The one mapping from an error record to the log item the service manager publishes (PUBLISHING.md).
#include <cstddef>
#include <string_view>

#include "interfaces/KelErrorInfo.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/com/ComPtr.h"

namespace kel::servicemanager {

// How much of a record fits one data-pipe message: texts longer than maxText characters are cut and end
// with "…"; without keepProperties the record's properties are left out.
struct ItemBudget {
  std::size_t maxText = static_cast<std::size_t>(-1);
  bool keepProperties = true;
};

// Builds a new log item from the record: Category, Code32, Code (low 16 bits of the code), Severity (the
// code's top two bits), ResultCode, the record's time, the first entry's function, file, line,
// description, IID and CLSID, every property as a text parameter in the order added, Server "." and Source
// = source. S_OK, E_POINTER for a null record or out pointer, or the failure of a step (nothing is handed
// out then). Any thread.
HRESULT RecordToLogItem(IKelErrorRecord* record, std::u16string_view source, ComPtr<IKelLoupeLogItem>* item,
                        const ItemBudget& budget = {});

// The severity of a message code, as its top two bits say: 0 success, 1 informational, 2 warning, 3 error.
constexpr SHORT SeverityOfCode(DWORD code) { return static_cast<SHORT>(code >> 30); }

}  // namespace kel::servicemanager
