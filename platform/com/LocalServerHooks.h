#pragma once
// The hooks through which the bus layer (platform/bus) takes part in activation: creating classes of local
// servers, publishing CLSCTX_LOCAL_SERVER registrations, and the message of an activation failure.
#include <string>

#include "platform/com/Activation.h"

namespace kel::com {

// Activation of CLSCTX_LOCAL_SERVER classes that are not registered in process. Until the bus layer installs
// one, such requests fail with REGDB_E_CLASSNOTREG ("local servers are not available yet").
using LocalServerActivator = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
void SetLocalServerActivator(LocalServerActivator activator);
LocalServerActivator CurrentLocalServerActivator();

// Publishing of CLSCTX_LOCAL_SERVER registrations on the bus, installed by the bus layer: publish runs after
// the class is in the table (a failure undoes the registration and is CoRegisterClassObject's result);
// withdraw runs when it is revoked.
struct LocalClassPublisher {
  HRESULT (*publish)(REFCLSID clsid, IUnknown* classObject);
  void (*withdraw)(REFCLSID clsid);
};
void SetLocalClassPublisher(LocalClassPublisher publisher);

// Records the message LastActivationMessage() returns on this thread.
void SetActivationMessage(std::u16string message);

}  // namespace kel::com
