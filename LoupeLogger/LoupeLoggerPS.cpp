// libLoupeLoggerPS.so: carries the logger's type library for clients, which find it through the registry
// (LoadRegTypeLib). An executable cannot be loaded into another process, so the library lives beside
// LoupeLogger, which registers it.
#include "LoupeLogger/LoupeLoggerTypeLibrary.h"
#include "platform/com/TypeLibRegistry.h"

KEL_EXPORT_TYPE_LIBRARY(kel::logger::LoupeLoggerTypeLibrary())
