#pragma once
// What the poll adapter's tests share: a display-name scheme whose parser blocks until the test lets it go
// (for Connect's time-out), and small helpers around the adapter.
#include <atomic>
#include <string>

#include "platform/com/Moniker.h"
#include "platform/com/Object.h"
#include "interfaces/KelLoupePoll.h"
#include "platform/win/UniqueHandle.h"

namespace kel::loupe::testing {

// A class object whose IParseDisplayName waits for Unblock(), then parses forwardTo instead (another
// scheme's name) and returns that result.
class BlockingScheme final : public kel::com::Object<BlockingScheme, IParseDisplayName> {
 public:
  BlockingScheme();
  std::u16string forwardTo;
  std::atomic<bool> entered{false};
  std::atomic<bool> parsed{false};
  void Unblock();

  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                             IMoniker** ppmkOut) override;

 private:
  kel::win::UniqueHandle released_;
};

ComPtr<IKelLoupePoll> NewPoll();
HRESULT Connect(IKelLoupePoll* poll, const char16_t* server, const char16_t* source, LONG inProcess = 1);

// Waits (at most the deadline) for an item and takes it; null on time-out.
ComPtr<IKelLoupeLogItem> NextItem(IKelLoupePoll* poll, DWORD ms = 10000);

// DllCanUnloadNow of a component library already loaded from the build's folder.
HRESULT CanUnloadNow(const char* libraryFileName);

}  // namespace kel::loupe::testing
