#pragma once
// The type description behind the log item's IDispatch: IKelLoupeLogItem, IKelLoupeLogParams,
// IKelLoupeLogParam and the class. Used in process only (late-bound callers such as scripts); it is not
// registered as a type library of its own.
#include "com/TypeDescription.h"

inline constexpr GUID LIBID_KelLoupeLogItemLib = ::kel::MakeGuid("{DABAC0A2-1998-11D1-B9E5-00805FCD9693}");

namespace kel::logitem {
const com::TypeLibraryDescription& LogItemTypeLibrary();
}  // namespace kel::logitem
