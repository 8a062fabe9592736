// A library that is not a component: it exports no DllGetClassObject of its own, though the library it links
// to does (which a lookup through the dependencies would wrongly find).
#include "platform/com/Unknown.h"

extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow();

extern "C" [[gnu::visibility("default")]] int KelNotAComponent() { return DllCanUnloadNow() == S_OK ? 1 : 0; }
