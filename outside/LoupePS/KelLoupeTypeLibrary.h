#pragma once
// The kit's type library {DABDC000-1998-11D1-B9E5-00805FCD9693} 1.0: IKelLoupe, _IKelLoupeEvents, the log
// item interfaces and the classes that use them. Compiled into LoupePS (which registers it) and into the
// components whose IDispatch it drives, so late binding never depends on a registry lookup.
#include "platform/com/TypeDescription.h"

namespace kel::loupe {
const kel::com::TypeLibraryDescription& KelLoupeTypeLibrary();
}  // namespace kel::loupe
