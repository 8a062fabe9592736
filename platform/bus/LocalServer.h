#pragma once
// Local servers: executables whose classes clients create over the session bus.
//
// A server executable's main:
//
//   int main(int argc, char** argv) {
//     const kel::bus::LocalServer server{kRegistrationScript, kAppId, &kTypeLibrary, "libMyServerPS.so"};
//     switch (kel::bus::HandleServerCommandLine(argc, argv, server)) {
//       case kel::bus::ServerCommand::Registered:
//       case kel::bus::ServerCommand::Unregistered: return 0;
//       case kel::bus::ServerCommand::Failed: return 1;
//       case kel::bus::ServerCommand::Serve: break;  // started by the bus with -Embedding, or by hand
//     }
//     CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
//     DWORD cookie;
//     CoRegisterClassObject(CLSID_MyThing, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
//     MSG msg;
//     while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);  // serves the bus too
//     CoRevokeClassObject(cookie);
//   }
//
// Registration (/RegServer) runs the server's registrar script with %MODULE% = the executable's absolute
// path (the script writes CLSID\{...}\LocalServer32 = '%MODULE%', val AppID = s '{appid}', and
// AppID\{appid} = s 'Name'), registers the type library that describes the server's interfaces (kept in a
// shared library, the server's proxy library, so clients can load it), and writes the bus activation file
// $XDG_DATA_HOME/dbus-1/services/<bus name>.service with Exec=<executable> -Embedding. /UnregServer removes
// all three. The bus name is org.kel.Server.<AppID name> (see BusNameForAppId). A registration in the machine's
// registry (kel::win::UseMachineRegistry) writes and removes no activation file: the package that registers for
// the machine installs the server's under /usr/share/dbus-1/services, where every user's bus finds it.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/com/Guid.h"
#include "platform/com/TypeDescription.h"

namespace kel::bus {

struct LocalServer {
  std::string_view registrationScript;  // UTF-8 registrar script
  GUID appId;
  const kel::com::TypeLibraryDescription* typeLibrary = nullptr;  // the server's own interfaces, if any
  std::filesystem::path typeLibraryBinary;  // the shared library carrying it; relative: beside the executable
};

enum class ServerCommand { Serve, Registered, Unregistered, Failed };

// /RegServer, /UnregServer (also with '-', any case): does it, printing a line on failure. -Embedding, or no
// argument: Serve.
ServerCommand HandleServerCommandLine(int argc, char** argv, const LocalServer& server);
HRESULT RegisterLocalServer(const LocalServer& server, const std::filesystem::path& executable);
HRESULT UnregisterLocalServer(const LocalServer& server);

// org.kel.Server.<name>: the AppID's name with every character outside [A-Za-z0-9_] as '_' (and '_' before a
// leading digit); an empty or overlong name gives org.kel.Server.A<32 hex digits of the AppID>. A caller's
// text never chooses it: it comes from the registry entries the server wrote.
std::string BusNameForAppId(REFGUID appId, std::u16string_view appIdName);
// The bus name of a registered local server class: CLSID\{clsid} value AppID, then AppID\{appid}'s name.
// REGDB_E_CLASSNOTREG when the class has no LocalServer32 or AppID.
HRESULT BusNameOfClass(REFCLSID clsid, std::string* busName);
// Where the bus activation file of busName goes: $XDG_DATA_HOME (else ~/.local/share)/dbus-1/services.
std::filesystem::path ServiceFilePath(const std::string& busName);

}  // namespace kel::bus
