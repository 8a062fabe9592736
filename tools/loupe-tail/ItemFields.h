#pragma once
// Every property of a log item, read once through its vtable, for the output formats of loupe-tail.
#include <optional>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "interfaces/KelLoupeLogItem.h"

namespace kel::tools {

struct ParamField {
  std::u16string name;
  kel::Variant value;
};

struct ItemFields {
  // Null strings (never set) stay apart from empty ones.
  std::optional<std::u16string> server, source, fileName, functionName, description;
  SHORT category = 0, severity = 0, code = 0;
  LONG code32 = 0, resultCode = 0, lineNumber = 0;
  DATE time = 0;
  std::u16string iid, clsid;
  std::vector<ParamField> parameters;
};

// The first failing property read's HRESULT, else S_OK.
HRESULT ReadItemFields(IKelLoupeLogItem* item, ItemFields* fields);

}  // namespace kel::tools
