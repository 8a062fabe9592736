/*
 * Connects COM activation to the session bus: it obtains class objects from server processes,
 * publishes this process's own, and writes or removes the registration that lets the bus start a
 * server. All of these meet in one bus name, which BusNameForAppId derives from the AppID entries
 * in the registry. A static object hands the activation and publishing functions to kel::com, so
 * they are reached from there and not through the header. Registration has to come first: without
 * its entries activation fails with REGDB_E_CLASSNOTREG, and a published class stays local to the
 * process.
 */
#include "platform/bus/LocalServer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/bus/BusCall.h"
#include "platform/bus/internal/Connection.h"
#include "platform/bus/internal/Wire.h"
#include "platform/com/LocalServerHooks.h"
#include "platform/com/Registrar.h"
#include "platform/com/TypeLibRegistry.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

namespace fs = std::filesystem;

namespace kel::bus {
namespace {

// In milliseconds, shared by all threads; 0 means that kCallTimeoutMs applies.
std::atomic<DWORD> g_callTimeout{0};

fs::path Executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// Fails only when the AppID key cannot be opened. A missing name is no failure: with an empty one
// BusNameForAppId falls back to the GUID.
HRESULT AppIdName(REFGUID appId, std::u16string* name) {
  kel::win::RegistryKey key;
  if (key.Open(HKEY_CLASSES_ROOT, u"AppID\\" + kel::GuidToString(appId), KEY_QUERY_VALUE) != ERROR_SUCCESS) {
    return REGDB_E_CLASSNOTREG;
  }
  key.GetString(u"", name);
  return S_OK;
}

// dbus-daemon splits Exec= like a shell: quote what needs it.
std::string QuoteForExec(const std::string& path) {
  if (path.find_first_of(" \t\"'\\") == std::string::npos) return path;
  // /opt/My App/srv becomes "/opt/My App/srv"; a quote or backslash within the path also gets a
  // backslash before it.
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

HRESULT WriteServiceFile(const std::string& busName, const fs::path& executable) {
  const fs::path file = ServiceFilePath(busName);
  std::error_code ec;
  // A failure here is not checked at once: the stream then cannot open, and the test after flush
  // reports it.
  fs::create_directories(file.parent_path(), ec);
  // In the same directory as the target, so the rename stays within one file system and can
  // replace the old file in one step.
  const fs::path temporary = file.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "[D-BUS Service]\nName=" << busName << "\nExec=" << QuoteForExec(executable.string()) << " -Embedding\n";
    if (!out.flush()) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  }
  fs::rename(temporary, file, ec);  // whole or not at all: the daemon may read it at any time
  return ec ? HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) : S_OK;
}

// "/RegServer" and "-regserver" match "RegServer", "--regserver" does not, since one leading
// character is skipped. An empty argument fails the first test, before arg + 1 is read.
bool Is(const char* arg, const char* word) {
  if (*arg != '/' && *arg != '-') return false;
  return kel::EqualsNoCase(kel::ToUtf16(arg + 1), kel::ToUtf16(word));
}

// The class object of a local server: the server is started by the bus on the first call to its name and
// must have published the class within kActivationTimeoutMs.
HRESULT ActivateLocalServer(REFCLSID clsid, REFIID riid, void** ppv) {
  *ppv = nullptr;
  std::string busName;
  if (HRESULT hr = BusNameOfClass(clsid, &busName); FAILED(hr)) {
    kel::com::SetActivationMessage(u"class " + kel::GuidToString(clsid) + u" is not registered as a local server");
    return hr;
  }
  std::shared_ptr<Connection> connection;
  if (HRESULT hr = Connection::ForThisThread(&connection); FAILED(hr)) return hr;
  const std::string path = ClassPath(clsid);
  // One deadline for all attempts: each call gets only what is left of it, so retries do not
  // extend the wait.
  const ULONGLONG deadline = GetTickCount64() + kActivationTimeoutMs;
  const std::u16string who = kel::ToUtf16(busName);
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    // Also keeps deadline - now above zero in the unsigned subtraction below.
    if (now >= deadline) break;
    Message call, reply;
    if (HRESULT hr = connection->NewCall(busName, path, "org.kel.IUnknown", "QueryInterface", &call); FAILED(hr)) return hr;
    sd_bus_message_append(call.get(), "s", kel::GuidToUtf8(IID_IClassFactory).c_str());
    HRESULT hr = connection->Call(call.get(), static_cast<DWORD>(deadline - now), &reply);
    if (SUCCEEDED(hr)) hr = ReadReplyResult(reply.get());
    // The class object has answered, so the server is up and the class published; riid is then
    // asked of the proxy, as it may differ from IClassFactory.
    if (SUCCEEDED(hr)) {
      ComPtr<IUnknown> proxy;
      if (FAILED(hr = connection->ProxyFor(busName, path, IID_IClassFactory, proxy.Put()))) return hr;
      return proxy->QueryInterface(riid, ppv);
    }
    const sd_bus_error* error = reply ? sd_bus_message_get_error(reply.get()) : nullptr;
    if (error && sd_bus_error_has_name(error, SD_BUS_ERROR_UNKNOWN_OBJECT)) {
      // Running, but the class is not published yet: ask again shortly.
      kel::win::ServeIncoming(20);
      continue;
    }
    // A call that used up the remaining time ends like a passed deadline, with the message after
    // the loop.
    if (hr == RPC_E_TIMEOUT) break;
    if (error) {
      kel::com::SetActivationMessage(u"the bus could not start " + who + u": " +
                                     kel::ToUtf16(error->message ? error->message : error->name));
      // These two say only that the call failed; the caller gets the COM code for a server that
      // did not start. Other codes pass unchanged.
      return hr == RPC_E_DISCONNECTED || hr == E_FAIL ? CO_E_SERVER_EXEC_FAILURE : hr;
    }
    return hr;
  }
  kel::com::SetActivationMessage(who + u" did not publish class " + kel::GuidToString(clsid) + u" within " +
                                 kel::ToUtf16(std::to_string(kActivationTimeoutMs)) + u" ms");
  return CO_E_SERVER_EXEC_FAILURE;
}

// A class without local server entries stays reachable in this process only, as a registration without
// the registry always was.
HRESULT PublishClass(REFCLSID clsid, IUnknown* classObject) {
  std::string busName;
  if (FAILED(BusNameOfClass(clsid, &busName))) return S_OK;
  std::shared_ptr<Connection> connection;
  if (HRESULT hr = Connection::ForThisThread(&connection); FAILED(hr)) return hr;
  return connection->PublishClass(clsid, classObject, busName);
}

// Uses Existing, not ForThisThread: where there is no connection, there is nothing to withdraw.
void WithdrawClass(REFCLSID clsid) {
  if (auto connection = Connection::Existing()) connection->WithdrawClass(clsid);
}

// The constructor of the static object below installs the hooks, so a program that links this code
// needs no set-up call.
struct InstallHooks {
  InstallHooks() {
    kel::com::SetLocalServerActivator(&ActivateLocalServer);
    kel::com::SetLocalClassPublisher({&PublishClass, &WithdrawClass});
  }
} g_installHooks;

}  // namespace

void SetCallTimeout(DWORD ms) { g_callTimeout.store(ms); }
DWORD CallTimeout() {
  // Loaded once, so that the value tested is the value returned even if another thread sets it in
  // between.
  const DWORD ms = g_callTimeout.load();
  return ms ? ms : kCallTimeoutMs;
}
// A shorter call timeout shortens event calls too; a longer one cannot raise them above
// kEventCallTimeoutMs.
DWORD EventCallTimeout() { return std::min(CallTimeout(), kEventCallTimeoutMs); }

std::string BusNameForAppId(REFGUID appId, std::u16string_view appIdName) {
  std::string name;
  for (char16_t c : appIdName) {
    // Only ASCII passes, so the cast to char loses nothing. "My-App 2" gives
    // org.kel.Server.My_App_2, and a character outside the BMP gives two underscores, one for each
    // UTF-16 unit.
    const bool word = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    name += word ? static_cast<char>(c) : '_';
  }
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') name.insert(name.begin(), '_');
  // D-Bus allows names of 255 characters; 200 plus the 15 of the prefix stays below that.
  if (name.empty() || name.size() > 200) {
    // The leading letter keeps the element valid when the GUID begins with a digit.
    name = "A";
    for (char16_t c : kel::GuidToString(appId)) {
      if (c != u'{' && c != u'}' && c != u'-') name += static_cast<char>(c);
    }
  }
  return "org.kel.Server." + name;
}

HRESULT BusNameOfClass(REFCLSID clsid, std::string* busName) {
  kel::win::RegistryKey key;
  std::u16string appIdText, name;
  const std::u16string clsidKey = u"CLSID\\" + kel::GuidToString(clsid);
  kel::win::RegistryKey local;
  // LocalServer32 only has to exist; its value is not read, because the bus starts the executable
  // named in the service file.
  if (local.Open(HKEY_CLASSES_ROOT, clsidKey + u"\\LocalServer32", KEY_QUERY_VALUE) != ERROR_SUCCESS ||
      key.Open(HKEY_CLASSES_ROOT, clsidKey, KEY_QUERY_VALUE) != ERROR_SUCCESS ||
      key.GetString(u"AppID", &appIdText) != ERROR_SUCCESS) {
    return REGDB_E_CLASSNOTREG;
  }
  GUID appId;
  // A malformed AppID counts as no registration. busName is written only on success.
  if (!kel::GuidFromString(appIdText, &appId)) return REGDB_E_CLASSNOTREG;
  if (HRESULT hr = AppIdName(appId, &name); FAILED(hr)) return hr;
  *busName = BusNameForAppId(appId, name);
  return S_OK;
}

fs::path ServiceFilePath(const std::string& busName) {
  fs::path data;
  // A variable that is set but empty counts as unset, here and for HOME.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    data = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = fs::path(home) / ".local" / "share";
  } else {
    // The user id keeps the directories of different users apart.
    data = fs::path("/tmp") / ("kel-data-" + std::to_string(getuid()));
  }
  return data / "dbus-1" / "services" / (busName + ".service");
}

// The order matters: the script writes the AppID name that the bus name is made from, and the
// service file comes last, so the bus learns of the server once its entries exist. A failing step
// returns at once and leaves the earlier ones in place.
HRESULT RegisterLocalServer(const LocalServer& server, const fs::path& executable) {
  const fs::path exe = fs::absolute(executable);
  std::u16string message;
  HRESULT hr = kel::com::RunRegistrarScript(server.registrationScript, kel::com::RegistrarMode::Register,
                                            {{u"MODULE", kel::ToUtf16(exe.string())}}, &message);
  if (FAILED(hr)) return hr;
  if (server.typeLibrary) {
    fs::path binary = server.typeLibraryBinary;
    if (binary.is_relative()) binary = exe.parent_path() / binary;
    if (FAILED(hr = kel::com::RegisterTypeLibrary(*server.typeLibrary, binary))) return hr;
  }
  std::u16string name;
  if (FAILED(hr = AppIdName(server.appId, &name))) {
    // HandleServerCommandLine prints this message when the registrar itself has no error to
    // report.
    kel::com::SetActivationMessage(u"the registration script writes no AppID\\" + kel::GuidToString(server.appId));
    return hr;
  }
  if (kel::win::UsesMachineRegistry()) return S_OK;
  return WriteServiceFile(BusNameForAppId(server.appId, name), exe);
}

HRESULT UnregisterLocalServer(const LocalServer& server) {
  std::u16string name;
  // Read before the script runs, since the script may remove the key and the service file could
  // then no longer be named.
  const bool named = SUCCEEDED(AppIdName(server.appId, &name));
  const std::string busName = BusNameForAppId(server.appId, name);
  HRESULT hr = kel::com::RunRegistrarScript(server.registrationScript, kel::com::RegistrarMode::Unregister,
                                            {{u"MODULE", kel::ToUtf16(Executable().string())}});
  // The results of this and of removing the file are not reported; the caller gets the script's
  // result.
  if (server.typeLibrary) kel::com::UnregisterTypeLibrary(*server.typeLibrary);
  // Without the AppID key busName is only the GUID form, which need not be the name the file was
  // written under.
  if (named && !kel::win::UsesMachineRegistry()) {
    std::error_code ec;
    fs::remove(ServiceFilePath(busName), ec);
  }
  return hr;
}

ServerCommand HandleServerCommandLine(int argc, char** argv, const LocalServer& server) {
  // The first matching argument decides and later ones are not looked at; others are skipped, so
  // "-Embedding /RegServer" still registers.
  for (int i = 1; i < argc; ++i) {
    if (Is(argv[i], "RegServer")) {
      HRESULT hr = RegisterLocalServer(server, Executable());
      if (FAILED(hr)) {
        std::fprintf(stderr, "%s: registration failed (0x%08X): %s\n", argv[0], static_cast<unsigned>(hr),
                     kel::ToUtf8(kel::com::LastRegistrarError().empty() ? kel::com::LastActivationMessage()
                                                                        : kel::com::LastRegistrarError())
                         .c_str());
        return ServerCommand::Failed;
      }
      return ServerCommand::Registered;
    }
    if (Is(argv[i], "UnregServer")) {
      HRESULT hr = UnregisterLocalServer(server);
      if (FAILED(hr)) {
        std::fprintf(stderr, "%s: unregistration failed (0x%08X)\n", argv[0], static_cast<unsigned>(hr));
        return ServerCommand::Failed;
      }
      return ServerCommand::Unregistered;
    }
  }
  return ServerCommand::Serve;
}

}  // namespace kel::bus
