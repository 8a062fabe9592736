#pragma once
// The server's one connection to one source's data pipe: it opens the pipe, reads it on its own thread,
// rebuilds every message into a log item, fills in a missing Server, and hands the item to the event manager.
#include <string>

#include "common/KelErrorContext.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/FreeThreaded.h"
#include "KelLoupeOutOfProcServer/ItemRoom.h"
#include "KelLoupeOutOfProcServer/WorkerThread.h"
#include "platform/com/Object.h"
#include "platform/win/CriticalSection.h"
#include "platform/win/SharedHandle.h"
#include "platform/win/UniqueHandle.h"

namespace kel::loupe {

class CoKelLoupePipeInstance final
    : public kel::com::Object<CoKelLoupePipeInstance, IKelLoupePipeInstance, ISupportErrorInfo>,
      private WorkerThread {
 public:
  static constexpr bool kAggregatable = true;

  HRESULT FinalConstruct() { return marshaler_.Aggregate(Identity()); }
  void FinalRelease();
  HRESULT QueryExtraInterface(REFIID riid, void** ppv) { return marshaler_.Query(riid, ppv); }

  HRESULT STDMETHODCALLTYPE Create(IKelLoupeEventMgr* pEventMgr, BSTR bstrServer, BSTR bstrPipeName) override;
  HRESULT STDMETHODCALLTYPE StopThread() override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IKelLoupePipeInstance ? S_OK : S_FALSE;
  }

 private:
  DWORD Run() override;  // the reader
  // The reader's hand-over of one item to the event manager, under lock_; waits while its counts are full.
  void HandOver(const KelErrorContext& ctx, HRESULT& result, ComPtr<IKelLoupeLogItem> item);

  kel::win::CriticalSection lock_;       // the event manager references, across the reader's hand-over
  ComPtr<IKelLoupeEventMgr> eventMgr_;   // under lock_
  ComPtr<IKelLoupeItemRoom> room_;       // the same manager's; under lock_
  kel::win::UniqueHandle roomCame_;      // auto-reset, signalled by the manager; made by Create
  kel::win::UniqueHandle stopping_;      // manual-reset, set by StopThread; made by Create
  std::u16string pipeName_;              // set by Create before the reader starts
  std::u16string server_;                // likewise
  kel::win::SharedHandle pipe_;          // closed by StopThread while the reader may be blocked on it
  FreeThreaded marshaler_;
};

}  // namespace kel::loupe
