#pragma once
// The server's one connection to one source's data pipe: it opens the pipe and has it read (PipeReading.h)
// on the thread that called Create when the pipe is local, else on a thread of its own.
#include <memory>

#include "common/KelErrorContext.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/FreeThreaded.h"
#include "KelLoupeOutOfProcServer/PipeReading.h"
#include "KelLoupeOutOfProcServer/WorkerThread.h"
#include "platform/com/Object.h"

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
  DWORD Run() override;  // the thread road's reader

  std::shared_ptr<PipeReading> reading_;  // set once by Create, before any reader runs
  FreeThreaded marshaler_;
};

}  // namespace kel::loupe
