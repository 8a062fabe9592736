#pragma once
// Inside the bus layer: the static description of an interface, found through the registry
// (Interface\{iid}\TypeLib names the type library; its registered binary carries the description). Loaded
// libraries stay loaded for the process, so the descriptions handed out never go away.
#include "platform/com/TypeDescription.h"
#include "platform/com/TypeInfo.h"

namespace kel::bus {

// Null when no registered type library describes iid. library (optional) receives the ITypeLib without a
// new reference.
const kel::com::TypeDescription* FindDescribedInterface(REFIID iid, ITypeLib** library = nullptr);

}  // namespace kel::bus
