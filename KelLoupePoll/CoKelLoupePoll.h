#pragma once
// The poll adapter: a monitor for clients that cannot receive events, such as scripts. It binds a monitor by
// display name on a worker thread of its own, queues every item the monitor delivers there, and hands the
// items out one at a time to whichever client thread asks.
#include <memory>
#include <string>

#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Object.h"
#include "interfaces/KelLoupePoll.h"
#include "KelLoupePoll/KelLoupePollSink.h"
#include "KelLoupePoll/PollQueue.h"
#include "KelLoupePoll/PollWorker.h"
#include "platform/win/CriticalSection.h"

namespace kel::loupe {

class CoKelLoupePoll final
    : public kel::com::Object<CoKelLoupePoll, kel::com::DispatchImpl<CoKelLoupePoll, IKelLoupePoll>,
                              ISupportErrorInfo> {
 public:
  static constexpr bool kAggregatable = true;  // for an outer object that asks for IUnknown only
  static const kel::com::TypeLibraryDescription& TypeLibrary();

  HRESULT FinalConstruct();
  void FinalRelease();  // disconnects a connected object

  // IKelLoupePoll (contracts in interfaces/KelLoupePoll.h). Any client thread may call every member;
  // Connect, Disconnect, the Filter write and SendCommand run one at a time.
  HRESULT STDMETHODCALLTYPE Connect(BSTR bstrServer, BSTR bstrSource, LONG lInProcess) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE WaitForLogItem(LONG lTimeout, LONG* plItemReady) override;
  HRESULT STDMETHODCALLTYPE PollLogItem(IKelLoupeLogItem** ppLogItem) override;
  HRESULT STDMETHODCALLTYPE get_Filter(BSTR* pbstrFilter) override;
  HRESULT STDMETHODCALLTYPE put_Filter(BSTR bstrFilter) override;
  HRESULT STDMETHODCALLTYPE SendCommand(LONG lCommand, BSTR bstrCommand, BSTR* pbstrReply) override;

  // ISupportErrorInfo: S_OK for IKelLoupePoll only.
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

  // A display name fits 128 characters with the terminator; the worker keeps the name it binds.
  static constexpr std::size_t kMaxDisplayName = 127;
  static constexpr DWORD kConnectWaitMs = 5000;  // unless KEL_CONNECT_TIMEOUT_MS says otherwise
  static constexpr DWORD kStopWaitMs = 3000;

 private:
  HRESULT DisconnectLocked();

  // Held by Connect, Disconnect, the Filter write and SendCommand: they use the monitor reference from the
  // caller's thread, and holding it keeps the worker from releasing the monitor under them.
  kel::win::CriticalSection control_;
  HRESULT result_ = E_FAIL;  // the last connection result
  std::shared_ptr<PollQueue> queue_;
  std::shared_ptr<PollWorker> worker_;  // set while connected
  ComPtr<KelLoupePollSink> sink_;
};

}  // namespace kel::loupe
