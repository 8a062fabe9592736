#pragma once
// The executable's module: its one class, its registration and the type library it carries.
#include "platform/com/ComModule.h"

namespace kel::logger {

com::ComModule& TheModule();

// /RegServer: the AppID, ProgID and class entries (LocalServer32 = this executable's absolute path), the
// type library (carried by libLoupeLoggerPS.so beside the executable; TYPE_E_CANTLOADLIBRARY when it is
// missing) in one registry transaction, and the bus activation file
// $XDG_DATA_HOME/dbus-1/services/org.kel.Server.LoupeLogger.service. /UnregServer removes them again; the
// AppID key itself stays. S_OK or the first failure (no registry entry is changed then).
HRESULT RegisterLogger();
HRESULT UnregisterLogger();

}  // namespace kel::logger
