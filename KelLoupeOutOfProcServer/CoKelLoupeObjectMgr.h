#pragma once
// The sources of one server name: for each, the one pipe instance that reads it and the client ids
// subscribed to it. The first subscription opens the pipe; the last one to leave closes it.
//
// No lock: every call comes from the connection object on the server's main thread, and the pipe instances
// never call back.
#include <map>
#include <string>
#include <vector>

#include "interfaces/KelLoupeOutOfProcServer.h"
#include "KelLoupeOutOfProcServer/FreeThreaded.h"
#include "platform/com/Object.h"

namespace kel::loupe {

class CoKelLoupeObjectMgr final : public kel::com::Object<CoKelLoupeObjectMgr, IKelLoupeObjectMgr, ISupportErrorInfo> {
 public:
  static constexpr bool kAggregatable = true;

  HRESULT FinalConstruct() { return marshaler_.Aggregate(Identity()); }
  void FinalRelease();
  HRESULT QueryExtraInterface(REFIID riid, void** ppv) { return marshaler_.Query(riid, ppv); }

  HRESULT STDMETHODCALLTYPE Initialize(IKelLoupeEventMgr* pEventMgr, BSTR bstrServer, BSTR bstrSource,
                                       LONG lClientID) override;
  HRESULT STDMETHODCALLTYPE GetClientIDVector(BSTR bstrSource, LONG* plCount, LONG** pplClientIDs) override;
  HRESULT STDMETHODCALLTYPE RemoveClient(LONG lClientID, BSTR bstrSource) override;
  HRESULT STDMETHODCALLTYPE GetSize(LONG* plCount) override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IKelLoupeObjectMgr ? S_OK : S_FALSE;
  }

 private:
  struct SourceEntry {
    std::u16string pipeName;
    ComPtr<IKelLoupePipeInstance> pipeInstance;
    std::vector<LONG> clientIds;  // in order of subscription; never empty while the entry exists
  };

  std::map<std::u16string, SourceEntry> objectMap_;  // by source name, compared exactly
  FreeThreaded marshaler_;
};

}  // namespace kel::loupe
