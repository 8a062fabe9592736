#include "platform/com/Apartment.h"

#include <mutex>

#include "platform/win/MessageQueue.h"

namespace {

struct ThreadApartment {
  kel::com::Apartment model = kel::com::Apartment::None;
  unsigned count = 0;  // successful CoInitialize(Ex) calls not yet matched by CoUninitialize
};
thread_local ThreadApartment t_apartment;

std::mutex g_securityLock;
kel::com::SecuritySettings g_security;

}  // namespace

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved) return E_INVALIDARG;
  auto model = (dwCoInit & COINIT_APARTMENTTHREADED) ? kel::com::Apartment::SingleThreaded
                                                      : kel::com::Apartment::MultiThreaded;
  ThreadApartment& a = t_apartment;
  if (a.count > 0) {
    // A refused call is not counted: the caller must not pair it with CoUninitialize.
    if (a.model != model) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  // A single-threaded apartment is reached through its message queue, so other threads can post to it at once.
  if (model == kel::com::Apartment::SingleThreaded) kel::win::GetQueueEventFd();
  a.model = model;
  a.count = 1;
  return S_OK;
}

void CoUninitialize() {
  ThreadApartment& a = t_apartment;
  if (a.count == 0) return;  // unbalanced: nothing to leave
  if (--a.count == 0) a.model = kel::com::Apartment::None;
}

namespace kel::com {
Apartment CurrentApartment() { return t_apartment.model; }
}  // namespace kel::com

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD dwAuthnLevel, DWORD dwImpLevel, void*,
                             DWORD dwCapabilities, void*) {
  std::lock_guard<std::mutex> lock(g_securityLock);
  if (g_security.initialized) return RPC_E_TOO_LATE;
  g_security.initialized = true;
  g_security.authnLevel = dwAuthnLevel;
  g_security.impLevel = dwImpLevel;
  g_security.capabilities = dwCapabilities;
  return S_OK;
}

namespace kel::com {
SecuritySettings CurrentSecurity() {
  std::lock_guard<std::mutex> lock(g_securityLock);
  return g_security;
}
}  // namespace kel::com
