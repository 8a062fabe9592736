#include "LoupeLogger/LoupeLoggerServer.h"

#include "common/IdleShutdown.h"
#include "LoupeLogger/KelLoupeLogger.h"
#include "LoupeLogger/LoupeLoggerModule.h"
#include "common/ErrorCodes.h"
#include "common/StatusCallback.h"
#include "interfaces/KelServiceManager.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"
#include "platform/win/Wait.h"

namespace kel::logger {

namespace {

constexpr DWORD kDrainMs = 1000;  // at most, after revoking, for calls still finishing their work
// The start-up failures that have no HRESULT of their own.
constexpr HRESULT kCreateFailed = static_cast<HRESULT>(code::kCreateComponentFailed);  // 0xC0001004
constexpr HRESULT kNoServiceManagerImpl = static_cast<HRESULT>(0xC0001005);

// The class object is registered for the whole run and revoked before anything else is let go.
class ClassRegistration {
 public:
  HRESULT Register() {
    ComPtr<IUnknown> factory;
    HRESULT hr = TheModule().GetClassObject(CLSID_KelLoupeLogger, IID_PPV_ARGS(factory.Put()));
    if (FAILED(hr)) return hr;
    return CoRegisterClassObject(CLSID_KelLoupeLogger, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                 &cookie_);
  }
  ~ClassRegistration() { Revoke(); }
  void Revoke() {
    if (cookie_) CoRevokeClassObject(cookie_);
    cookie_ = 0;
  }

 private:
  DWORD cookie_ = 0;
};

void RunMessageLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

}  // namespace

HRESULT ServeLogger() {
  IdleShutdown idle(com::ThisModule(), GetCurrentThreadId());
  if (HRESULT hr = idle.Start(); FAILED(hr)) return hr;
  // Only this user's (and root's) calls are admitted; the bus layer applies it.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);

  ClassRegistration registration;
  if (HRESULT hr = registration.Register(); FAILED(hr)) return hr;

  ComPtr<StatusCallback> callback;
  if (FAILED(com::MakeObject(&callback, CLSID_KelLoupeLogger))) return kCreateFailed;
  ComPtr<IKelServiceManagerImpl> impl;
  if (FAILED(callback.As(&impl))) return kNoServiceManagerImpl;
  {
    ComPtr<IKelServiceManager> manager;
    if (FAILED(CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(manager.Put())))) {
      return kCreateFailed;
    }
    Bstr key(kLoupeLoggerServiceKey);
    if (HRESULT hr = manager->Initialize(impl.get(), key.get()); FAILED(hr)) return hr;
    if (HRESULT hr = manager->Start(); FAILED(hr)) {
      manager->Terminate();
      return hr;
    }
    RunMessageLoop();
    // The bus name goes first: a request arriving from now on waits at the bus for the next activation
    // instead of reaching a server that is stopping.
    registration.Revoke();
    manager->Stop();
    manager->Terminate();
  }
  WaitForModuleIdle(com::ThisModule(), 1, kDrainMs);  // the callback's own lock
  impl.Reset();
  callback.Reset();
  TheModule().Term();
  return S_OK;
}

}  // namespace kel::logger
