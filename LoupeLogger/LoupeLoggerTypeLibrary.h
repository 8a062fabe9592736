#pragma once
// The test logger's own type library {D642CD69-47B8-11D4-98EC-00A0C9B2FAC0} 1.0 ("KelLoupeLogger"):
// IKelLoupeLogger and the class KelLoupeLogger. Carried by the LoupeLogger executable, which registers it,
// and driving its IDispatch.
#include "platform/com/TypeDescription.h"

namespace kel::logger {
const com::TypeLibraryDescription& LoupeLoggerTypeLibrary();
}  // namespace kel::logger
