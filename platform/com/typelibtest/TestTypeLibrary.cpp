// The binary that carries the test type library, as a proxy component carries the kit's.
#include "platform/com/typelibtest/TestTypeLibrary.h"

#include "platform/com/TypeLibRegistry.h"

KEL_EXPORT_TYPE_LIBRARY(kel::com::testlib::kLibrary)
