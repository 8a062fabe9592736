#pragma once
// The connection object every client of the server shares (its factory is a singleton). Clients are told
// apart by the ClientID that Connect issues per subscription; their items reach them as events on the sink
// that claimed the id (OnGetClientID), filtered by the lists SetFilter gave.
//
// Threads: every client call, the window messages and the item calls run on the server's main thread; the
// notification thread only waits and posts; a sink resolution's questions and a SendCommand's exchange run on
// threads of their own and hand their outcome back to the main thread. lock_ (re-entrant) guards the client
// table, the resolution cursor and the sink list: an outgoing sink call lets the platform dispatch an incoming
// client call on the same thread, so the delivery loop works on copies and looks every record up again.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/KelErrorContext.h"
#include "common/FilterRecord.h"
#include "common/KelLoupeConnectionPoint.h"
#include "interfaces/KelLoupeOutOfProcServer.h"
#include "common/SinkList.h"
#include "KelLoupeOutOfProcServer/FreeThreaded.h"
#include "KelLoupeOutOfProcServer/SinkFlow.h"
#include "KelLoupeOutOfProcServer/SinkResolution.h"
#include "KelLoupeOutOfProcServer/WorkerThread.h"
#include "platform/bus/CallerConnection.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/Object.h"
#include "platform/win/CriticalSection.h"
#include "platform/win/SharedHandle.h"

namespace kel::loupe {

// The server's own window message: a sink flow found its client gone (both parameters 0).
inline constexpr UINT WM_CLIENT_GONE = 0x0400 + 103;  // WM_USER + 103
// A sink resolution's question has its outcome (both parameters 0).
inline constexpr UINT WM_SINK_ANSWERED = 0x0400 + 104;  // WM_USER + 104

struct ClientRecord {
  std::u16string server;  // upper-cased
  std::u16string source;  // upper-cased
  FilterRecord filter;
  ComPtr<IDispatch> sink;  // bound once by the sink resolution, never again
  std::string caller;      // the client connection whose Connect made it; empty for a caller in this process
  int callerProcess = 0;   // that connection's process (0: unknown); its other threads' connections act for it
  // Items for it that came while its resolution was still to come or under way: they go to the sink that
  // claims it before any later one, and are dropped when none does. At most SinkFlow::kMaxInFlight kept; the
  // rest counted, so the client is told.
  std::vector<ComPtr<IKelLoupeLogItem>> early;
  std::uint64_t earlySkipped = 0;
  std::u16string writtenServer;  // the names as the client wrote them: what the server tells it, and hands to ssh
  std::u16string writtenSource;
};

// Not final: the singleton class factory extends it.
class CoKelLoupeOutOfProcServer
    : public kel::com::Object<CoKelLoupeOutOfProcServer,
                              kel::com::DispatchImpl<CoKelLoupeOutOfProcServer, IKelLoupeOutOfProcServer>,
                              ISupportErrorInfo, IConnectionPointContainer>,
      private WorkerThread {
 public:
  static const kel::com::TypeLibraryDescription& TypeLibrary();

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT QueryExtraInterface(REFIID riid, void** ppv) { return marshaler_.Query(riid, ppv); }

  // IKelLoupeOutOfProcServer
  HRESULT STDMETHODCALLTYPE Connect(BSTR bstrServer, BSTR bstrSourceName, LONG* plClientID) override;
  HRESULT STDMETHODCALLTYPE SendCommand(LONG lClientID, LONG lCommand, BSTR bstrCommand, BSTR* pbstrReply) override;
  HRESULT STDMETHODCALLTYPE SetFilter(LONG lClientID, BSTR bstrFilter) override;
  HRESULT STDMETHODCALLTYPE Disconnect(LONG lClientID) override;

  // ISupportErrorInfo
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IKelLoupeOutOfProcServer ? S_OK : S_FALSE;
  }

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

  // The connection point's work (it shares this object's count and lock).
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie);
  HRESULT Unadvise(DWORD dwCookie);
  HRESULT EnumConnections(IEnumConnections** ppEnum);

  // The sink bound to a client's record, with a reference (null when it has none); *ppSink is left alone
  // for an id without a record.
  HRESULT GetDispatchInterface(LONG lClientID, IDispatch** ppSink);

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  DWORD Run() override;  // the notification thread
  // The sink resolution: one run per Connect (WM_NEW_CLIENT), its questions asked off the main thread.
  void ResolveSinks();
  void StepResolution();
  void OnSinkAnswered();
  std::vector<ComPtr<IDispatch>> CandidateSinks();
  // Whether the record of id has its resolution still to come or under way.
  bool AwaitsResolution(LONG id) const;
  // A record's resolution ended: its early items go to the sink it found, or nowhere.
  void HandOverEarlyItems(LONG id);
  void OnReceiveLogItem(IKelLoupeEventMgr* eventMgr);
  // One item (or the status item before it) to the sink of client id, one-way, through the sink's flow.
  void DeliverTo(LONG id, IDispatch* sink, IKelLoupeLogItem* item);
  // The end of client id's stream (its pipe's reader ended), in the client's own names, past the flow's
  // bound: nothing follows it.
  void DeliverEnd(LONG id, IDispatch* sink, IKelLoupeLogItem* end);
  // Disconnect's work, for the server's own reasons too (the caller's record, the client gone, the end).
  HRESULT EndSubscription(LONG lClientID);
  // Client ids are small numbers anyone can guess: only the client process whose Connect made one may use it.
  bool CallerOwns(const ClientRecord& record) const;
  HRESULT RefuseForeignId(const char16_t* method, LONG lClientID) const;
  // Ends, as Disconnect would, every subscription whose sink's client has gone.
  void DisconnectGoneClients();
  // Ends, as Disconnect would, every subscription that a client connection made, once the bus says it has
  // gone: a client that never called Disconnect (killed, crashed) keeps no pipe and no server alive.
  void WatchCaller(const std::string& caller);
  void DisconnectCaller(const std::string& caller);
  // Starts the flow of a newly bound sink (once per sink, however many records share it).
  void StartFlow(const ClientRecord& record);
  // After a record went: the flow of a sink that no record holds any more.
  void StopUnusedFlow(IDispatch* sink);
  // Connect's work; the frame around it undoes what a failure left.
  struct ConnectProgress;
  void ConnectSteps(const KelErrorContext& ctx, HRESULT& result, BSTR bstrServer, BSTR bstrSourceName,
                    ConnectProgress& progress);
  void UndoConnect(ConnectProgress& progress);
  // The event manager, taken out of the object (to be destroyed) once the server table is empty; else null.
  ComPtr<IKelLoupeEventMgr> TakeEventMgrWhenNoServer();

  kel::win::CriticalSection lock_;
  std::map<std::u16string, ComPtr<IKelLoupeObjectMgr>> serverTable_;  // main thread only
  std::map<LONG, ClientRecord> clientTable_;                          // under lock_
  LONG clientCounter_ = 0;
  LONG resolutionCursor_ = 0;  // under lock_
  std::shared_ptr<SinkResolution> resolution_;          // the question the run waits for; main thread only
  std::vector<std::shared_ptr<SinkResolution>> asked_;  // questions whose threads may still run; main thread only
  int runsWaiting_ = 0;                                 // main thread only
  bool runActive_ = false;                              // main thread only
  int deliveryDepth_ = 0;                               // deliveries under way on the main thread
  ComPtr<IKelLoupeEventMgr> eventMgr_;
  bool eventMgrCreated_ = false;
  kel::win::SharedHandle newClientSemaphore_;  // read by the notification thread
  HWND window_ = nullptr;
  std::atomic<HWND> postTarget_{nullptr};  // the window, for the notification thread
  KelLoupeConnectionPoint<CoKelLoupeOutOfProcServer, DIID__IKelLoupeOutOfProcServerEvents> connectionPoint_{this};
  SinkList sinks_;  // under lock_
  std::map<IDispatch*, std::shared_ptr<SinkFlow>> flows_;  // by bound sink; under lock_
  std::map<std::string, kel::bus::ConnectionWatch> callerWatches_;  // one per caller with records; main thread only
  FreeThreaded marshaler_;
};

}  // namespace kel::loupe
