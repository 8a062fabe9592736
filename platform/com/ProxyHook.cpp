/*
 * Forwards proxy calls to one process-wide hook; while it is null, calls return E_UNEXPECTED.
 */
#include "platform/com/internal/MemberBinding.h"

#include <atomic>

namespace kel::com {
namespace {
std::atomic<ProxyCallHook> g_proxyHook{nullptr};
}  // namespace

void SetProxyCallHook(ProxyCallHook hook) { g_proxyHook.store(hook); }

HRESULT CallThroughProxy(void* itf, const MemberBinding& binding, ArgSlot* args) {
  // Loaded once, so the null test and the call use the same pointer.
  ProxyCallHook hook = g_proxyHook.load();
  return hook ? hook(itf, binding, args) : E_UNEXPECTED;
}

}  // namespace kel::com
