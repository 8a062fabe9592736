#pragma once
// The monitor's class object: it parses display names and keeps the table of live monitors, so every binding
// of the same server and source in one process gets the same monitor. It has no IClassFactory: monitors are
// made only by binding.
#include <atomic>
#include <vector>

#include "platform/com/Moniker.h"
#include "platform/win/CriticalSection.h"

namespace kel::loupe {

class CoKelLoupe;

class KelLoupeClassObject final : public IParseDisplayName {
 public:
  static HRESULT Create(REFIID riid, void** ppv);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  // A count above 1 holds the module: the module's own cached reference does not.
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                             IMoniker** ppmkOut) override;

  // Called by a monitor at its last release. E_FAIL when it is not in the table.
  HRESULT RemoveMonitor(CoKelLoupe* monitor);

 private:
  KelLoupeClassObject() = default;
  ~KelLoupeClassObject() = default;

  // The count moves atomically; its lock would otherwise be taken inside activation's own lock, against the
  // order in which a binding holds the table while it starts a monitor.
  std::atomic<ULONG> refs_{0};
  // Guards the live table: binding and a final release may run on different threads. It is held across a
  // new monitor's start, so two threads binding one name at once still share one monitor.
  kel::win::CriticalSection lock_;
  std::vector<CoKelLoupe*> live_;  // plain pointers, in order of creation
};

}  // namespace kel::loupe
