#pragma once
// Where class objects come from besides the registry: those registered in this process with
// CoRegisterClassObject (always asked first), and the hook through which the bus layer activates local servers.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/com/Activation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/LocalServerHooks.h"

namespace kel::com {

// The class objects registered in this process. Thread-safe.
class ClassTable {
 public:
  static ClassTable& Instance();

  HRESULT Register(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie);
  HRESULT Revoke(DWORD cookie);  // E_INVALIDARG for a cookie that is not registered
  void Suspend();
  // Makes every registration visible again, and publishes the local-server ones registered suspended; the
  // first publishing failure.
  HRESULT Resume();

  // The most recent visible registration for clsid whose context overlaps `context`; null when none.
  ComPtr<IUnknown> Find(REFCLSID clsid, DWORD context);
  // Changes with every registration, revocation, suspension and resumption, before Find can see it.
  std::uint64_t Revision() const { return revision_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    DWORD cookie;
    CLSID clsid;
    ComPtr<IUnknown> object;
    DWORD context;
    bool suspended;
    bool published;  // on the bus (a local-server class not registered suspended, or resumed since)
  };
  // Publishes the registration of cookie on the bus when it is a local-server one not published yet.
  HRESULT Publish(DWORD cookie, REFCLSID clsid, IUnknown* classObject);
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::atomic<std::size_t> count_{0};  // lets Find skip the lock while nothing is registered
  std::atomic<std::uint64_t> revision_{0};  // changed under mutex_
  DWORD nextCookie_ = 1;
};

}  // namespace kel::com
