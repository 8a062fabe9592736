#pragma once
// Class objects and creation: classes registered in the process first, then the registry's InprocServer32
// library (dlopen + DllGetClassObject), and local servers over the bus.
#include <cstdint>
#include <string>

#include "platform/com/ClassFactory.h"

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC = 0x3,
  CLSCTX_SERVER = 0x15,
  CLSCTX_ALL = 0x17,
};

enum REGCLS : DWORD {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
  REGCLS_SUSPENDED = 4,
  REGCLS_SURROGATE = 8,
};

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv);
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, DWORD* lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
// Makes suspended registrations visible; local-server ones registered with REGCLS_SUSPENDED reach the bus
// only now, in registration order (the first takes the server's bus name). The first publishing failure.
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();
// Unloads component libraries whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);  // CoTaskMem string
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);              // registry form or a ProgID
HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);           // CoTaskMem string
HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);

namespace kel::com {

// What the class objects activation finds depend on: the registry (kel::win::RegistryGeneration, so any
// process's change counts) and the class objects registered in this process. A class object found while one
// state held is still the one activation would find for as long as the current state compares equal to it;
// reading the state costs about what one registry generation read costs.
struct ActivationState {
  std::uint64_t registry = 0;
  std::uint64_t inProcess = 0;
  bool operator==(const ActivationState&) const = default;
};
ActivationState CurrentActivationState();

// IClassFactory::CreateInstance as CoCreateInstance calls it: an exception that leaves the factory becomes
// E_UNEXPECTED (and the activation message names clsid).
HRESULT CreateInstanceFrom(IClassFactory* factory, REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv);

// The message of the last activation failure on this thread ("cannot load /path/lib.so: ..."), for tools
// and error entries that want to show why.
std::u16string LastActivationMessage();
}  // namespace kel::com
