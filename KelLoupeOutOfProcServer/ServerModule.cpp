#include "KelLoupeOutOfProcServer/ServerModule.h"

#include <cstdio>

#include "common/IdleShutdown.h"
#include "common/KelMethod.h"
#include "common/ServerCommandLine.h"
#include "common/StatusCallback.h"
#include "interfaces/KelServiceManager.h"
#include "KelLoupeOutOfProcServer/CoKelLoupeEventMgr.h"
#include "KelLoupeOutOfProcServer/CoKelLoupeObjectMgr.h"
#include "KelLoupeOutOfProcServer/CoKelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/CoKelLoupePipeInstance.h"
#include "platform/bus/LocalServer.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/HResult.h"
#include "platform/com/Registrar.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Text.h"
#include "platform/win/Thread.h"
#include "platform/win/Wait.h"

extern const char kServerScript[];
extern const char kObjectMgrScript[];
extern const char kEventMgrScript[];
extern const char kPipeInstanceScript[];

namespace kel::loupe {
namespace {

using kel::com::ClassFactory;
using kel::com::CreateClassObject;
using kel::com::SingletonClassFactory;

constexpr char16_t kServiceRegistryKey[] = u"Software\\Tessaly\\LoupeOutOfProcServer";
constexpr DWORD kExitPauseMs = 1000;

// The class clients create comes last. Publishing the first class takes the bus name; the calls the bus held
// for the starting server (a client's creation, and what that client goes on to call) are served from the
// message loop, once all four are registered.
const CLSID* const kClasses[] = {&CLSID_KelLoupeObjectMgr, &CLSID_KelLoupeEventMgr, &CLSID_KelLoupePipeInstance,
                                 &CLSID_KelLoupeOutOfProcServer};

// Step 6 of the start: the status callback, then the service manager, initialised and started.
HRESULT StartServiceManager(ComPtr<kel::StatusCallback>* callback, ComPtr<IKelServiceManager>* manager) {
  HRESULT hr = kel::com::MakeObject(callback, CLSID_KelLoupeOutOfProcServer);
  if (FAILED(hr)) return hr;
  hr = CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager->Put()));
  if (FAILED(hr)) return hr;
  kel::Bstr key(kServiceRegistryKey);
  hr = (*manager)->Initialize(callback->get(), key.get());
  if (FAILED(hr)) return hr;
  return (*manager)->Start();
}

// The bus part of registration: the activation file (and, through script 100, the AppID it is named
// after). The kit's type library is LoupePS's to register; the executable carries none of its own.
kel::bus::LocalServer BusServer() { return {kServerScript, APPID_KelLoupeOutOfProcServer, nullptr, {}}; }

// Script 100, then every class's script, then the bus activation file; unregistration the other way round.
int Register(ServerAction action) {
  kel::com::ComModule& module = ServerModule();
  HRESULT hr;
  if (action == ServerAction::Register) {
    hr = module.RegisterServer();
    if (SUCCEEDED(hr)) hr = kel::bus::RegisterLocalServer(BusServer(), kel::ToUtf8(module.BinaryPath()));
  } else {
    hr = kel::bus::UnregisterLocalServer(BusServer());
    HRESULT scripts = module.UnregisterServer();
    if (SUCCEEDED(hr)) hr = scripts;
  }
  if (FAILED(hr)) {
    std::u16string why = kel::com::LastRegistrarError();
    if (why.empty()) why = kel::com::LastActivationMessage();
    std::fprintf(stderr, "KelLoupeOutOfProcServer: %s failed (0x%08X): %s\n",
                 action == ServerAction::Register ? "RegServer" : "UnregServer", static_cast<unsigned>(hr),
                 kel::ToUtf8(why).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

kel::com::ComModule& ServerModule() {
  static kel::com::ComModule module(
      kel::com::ThisBinary(),
      {{.clsid = CLSID_KelLoupeOutOfProcServer,
        .createClassObject = &CreateClassObject<SingletonClassFactory<CoKelLoupeOutOfProcServer>>,
        .registrationScript = kServerScript},
       {.clsid = CLSID_KelLoupeObjectMgr,
        .createClassObject = &CreateClassObject<ClassFactory<CoKelLoupeObjectMgr>>,
        .registrationScript = kObjectMgrScript},
       {.clsid = CLSID_KelLoupeEventMgr,
        .createClassObject = &CreateClassObject<ClassFactory<CoKelLoupeEventMgr>>,
        .registrationScript = kEventMgrScript},
       {.clsid = CLSID_KelLoupePipeInstance,
        .createClassObject = &CreateClassObject<ClassFactory<CoKelLoupePipeInstance>>,
        .registrationScript = kPipeInstanceScript}});
  return module;
}

HRESULT RegisterServerClassObjects(DWORD context, std::vector<DWORD>* cookies) {
  for (const CLSID* clsid : kClasses) {
    ComPtr<IUnknown> classObject;
    HRESULT hr = ServerModule().GetClassObject(*clsid, IID_IUnknown, classObject.PutVoid());
    DWORD cookie = 0;
    if (SUCCEEDED(hr)) hr = CoRegisterClassObject(*clsid, classObject.get(), context, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) return hr;
    cookies->push_back(cookie);
  }
  return S_OK;
}

void RevokeServerClassObjects(std::vector<DWORD>* cookies) {
  // The class clients create first: an object it handed out just before the exit is still served while it is
  // revoked, and a Connect on it must still find the classes it creates in process.
  for (auto it = cookies->rbegin(); it != cookies->rend(); ++it) CoRevokeClassObject(*it);
  cookies->clear();
}

int RunServer(int argc, char** argv) {
  // The whole line, the program's path included, as the original platform hands it over.
  std::u16string commandLine = JoinCommandLine(argc, argv, ProgramPath::Included);
  CoInitialize(nullptr);
  ServerAction action = ReadServerAction(commandLine);
  if (action != ServerAction::Serve) {
    if (!ChooseRegistryScope(argc, argv, action, "KelLoupeOutOfProcServer")) {
      CoUninitialize();
      return 1;
    }
    int code = Register(action);
    CoUninitialize();
    return code;
  }

  // Its idle count is 1: the status callback's own lock.
  IdleShutdown idle(kel::com::ThisModule(), GetCurrentThreadId());
  if (FAILED(idle.Start())) {
    std::fprintf(stderr, "KelLoupeOutOfProcServer: cannot start the shutdown monitor\n");
    CoUninitialize();
    return 1;
  }
  // Default authentication, packet integrity, impersonation; the access rule admits this user (the platform
  // admits only the server's own user id and root).
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);
  std::vector<DWORD> cookies;
  // Registration's results are not looked at, but one: a server that cannot own its bus name (another one runs)
  // can never be reached, so it says so and leaves instead of waiting for clients that go elsewhere.
  HRESULT registered = RegisterServerClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER, &cookies);
  if (registered == HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING)) {
    std::fprintf(stderr, "KelLoupeOutOfProcServer: cannot serve: %s (%s)\n",
                 kel::ToUtf8(kel::com::LastActivationMessage()).c_str(), kel::DescribeHResult(registered).c_str());
    RevokeServerClassObjects(&cookies);
    CoUninitialize();
    return 1;
  }

  ComPtr<kel::StatusCallback> callback;
  ComPtr<IKelServiceManager> manager;
  HRESULT started = StartServiceManager(&callback, &manager);
  int exitCode = 0;
  if (FAILED(started)) {
    // Without its service manager the server has no error log to report to: it says so and leaves, so the
    // client's activation fails instead of talking to a server that cannot report.
    std::fprintf(stderr, "KelLoupeOutOfProcServer: the service manager did not start (0x%08X)\n",
                 static_cast<unsigned>(started));
    exitCode = 1;
  } else {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }

  RevokeServerClassObjects(&cookies);
  WaitForModuleIdle(kel::com::ThisModule(), 1, kExitPauseMs);  // calls still served finish first
  if (manager) manager->Stop();
  manager.Reset();
  callback.Reset();
  ServerModule().Term();  // releases the class factories, and with the singleton's the connection object
  CoUninitialize();
  return exitCode;
}

}  // namespace kel::loupe
