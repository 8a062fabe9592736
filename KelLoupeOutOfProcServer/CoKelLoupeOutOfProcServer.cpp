// The connection object's client calls: Connect, SendCommand, SetFilter, Disconnect, and its life.
#include "KelLoupeOutOfProcServer/CoKelLoupeOutOfProcServer.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/ChainError.h"
#include "common/ErrorCodes.h"
#include "common/KelErrorInfoSaver.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "common/KelLoupeEnumerators.h"
#include "KelLoupeOutOfProcServer/CommandExchange.h"
#include "protocol/LoupePipeNames.h"
#include "outside/LoupePS/KelLoupeTypeLibrary.h"
#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/Semaphore.h"
#include "platform/win/Text.h"
#include "platform/win/Wait.h"
#include "platform/win/Window.h"

namespace kel::loupe {
namespace {

constexpr char16_t kWindowClass[] = u"KelLoupeOutOfProcServerWindow";
// Caps the Connects the notification thread has not taken up yet. Releasing the semaphore beyond
// this count fails, and that Connect is then undone.
constexpr LONG kNewClientSemaphoreMaximum = 1024;
constexpr DWORD kFlowJoinMs = 3000;  // longer than a confirming call may wait

// Registers the class on the first call only. The result of RegisterClassExW is not looked at
// here: a failed registration shows up as a failed CreateWindowExW in FinalConstruct.
LPCWSTR ServerWindowClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &CoKelLoupeOutOfProcServer::WindowProc;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);
  });
  return kWindowClass;
}

// The length comes from the BSTR itself, so embedded null characters are kept.
std::u16string TextOf(BSTR b) { return std::u16string(b, SysStringLen(b)); }

// A Connect whose pipe did not open: what the platform can tell beyond the number (what ssh said, a pipe
// folder to mend) becomes the text of the client's error, as the in-process monitor's client has it.
void TellPipeProblem(BSTR bstrServer, BSTR bstrSourceName, HRESULT hr) {
  if (!bstrServer || !bstrSourceName || (static_cast<ULONG>(hr) & 0xFFFF0000u) != 0x80070000u) return;
  const std::u16string pipe = BuildDataPipeName(TextOf(bstrServer), kel::UpperAsciiLetters(TextOf(bstrSourceName)));
  const std::u16string problem = kel::ToUtf16(kel::win::DescribePipeProblem(pipe, static_cast<DWORD>(hr & 0xFFFF)));
  ComPtr<ICreateErrorInfo> create;
  ComPtr<IErrorInfo> info;
  if (problem.empty() || FAILED(CreateErrorInfo(create.Put()))) return;
  create->SetDescription(const_cast<LPOLESTR>(problem.c_str()));
  create->SetSource(const_cast<LPOLESTR>(kPipeProblemSource));
  if (SUCCEEDED(create.As(&info))) SetErrorInfo(0, info.get());
}

}  // namespace

// What a Connect has done so far, so that a failure can be undone exactly.
struct CoKelLoupeOutOfProcServer::ConnectProgress {
  bool counterRaised = false;
  // Stays 0 until the object manager has accepted the id.
  LONG id = 0;
  ComPtr<IKelLoupeObjectMgr> newObjectMgr;  // created by this call, not yet in the server table
  bool subscribed = false;                  // the object manager holds the id, the record is in the table
};

const kel::com::TypeLibraryDescription& CoKelLoupeOutOfProcServer::TypeLibrary() { return KelLoupeTypeLibrary(); }

// The semaphore, the window and postTarget_ must exist before the thread starts, because Run reads
// them without checking. A failed step raises, and the steps after it are not run.
HRESULT CoKelLoupeOutOfProcServer::FinalConstruct() {
  KelErrorContext ctx(CLSID_KelLoupeOutOfProcServer, IID_IKelLoupeOutOfProcServer, u"FinalConstruct");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    newClientSemaphore_.Reset(CreateSemaphoreW(nullptr, 0, kNewClientSemaphoreMaximum, nullptr));
    if (!newClientSemaphore_) {
      result = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
      KelThrowLastError(ctx, code::kCreateSemaphoreFailed, u"Create Semaphore");
    }
    window_ = CreateWindowExW(0, ServerWindowClass(), u"KelLoupeOutOfProcServer", WS_POPUP, 0, 0, 100, 100, nullptr,
                              nullptr, nullptr, nullptr);
    if (!window_) {
      result = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
      KelThrowLastError(ctx, code::kCreateWindowFailed, u"CreateWindow");
    }
    // WindowProc finds the object through this slot. While it is 0, the server's own messages do
    // nothing except give back the reference an item message carries.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    postTarget_.store(window_);
    result = WorkerThread::Start();
    if (FAILED(result)) KelThrowError(ctx, result, code::kStartThreadFailed, u"Start Thread");
    result = marshaler_.Aggregate(Identity());
  });
}

void CoKelLoupeOutOfProcServer::FinalRelease() {
  KelErrorContext ctx(CLSID_KelLoupeOutOfProcServer, IID_IKelLoupeOutOfProcServer, u"FinalRelease");
  KelLoggingMethod(ctx, [&] {
    WorkerThread::Stop();
    // Subscriptions still open are ended here rather than left to the process's end, so their readers stop
    // before the objects they use go.
    std::vector<LONG> open;
    for (const auto& [id, record] : clientTable_) open.push_back(id);
    for (LONG id : open) EndSubscription(id);
    resolution_.reset();
    for (auto& asked : asked_) asked->Join(kFlowJoinMs);
    asked_.clear();
    std::map<IDispatch*, std::shared_ptr<SinkFlow>> flows;
    {
      kel::win::CriticalSectionLock lock(lock_);
      flows.swap(flows_);
    }
    for (auto& [sink, flow] : flows) {
      flow->Stop();
      flow->Join(kFlowJoinMs);
    }
    newClientSemaphore_.Close();
    postTarget_.store(nullptr);
    if (window_) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
      window_ = nullptr;
    }
    marshaler_.Release();
    return S_OK;
  });
  // Sinks still advised are let go outside the lock: a sink's Release is its own code.
  SinkList sinks;
  {
    kel::win::CriticalSectionLock lock(lock_);
    std::swap(sinks, sinks_);
  }
}

HRESULT CoKelLoupeOutOfProcServer::Connect(BSTR bstrServer, BSTR bstrSourceName, LONG* plClientID) {
  KelErrorContext ctx(CLSID_KelLoupeOutOfProcServer, IID_IKelLoupeOutOfProcServer, u"Connect");
  ConnectProgress progress;
  // Every raised error leaves as E_FAIL; only a failed Create of the event manager or Initialize of the
  // object manager hands its own result to the client.
  HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
    KEL_CHECK_PARAM(ctx, bstrServer);
    KEL_CHECK_PARAM(ctx, bstrSourceName);
    ConnectSteps(ctx, result, bstrServer, bstrSourceName, progress);
  });
  if (FAILED(hr)) {
    UndoConnect(progress);
    // The client receives the HRESULT, and no more of the chain than a pipe's problem in words.
    ComPtr<IErrorInfo> dropped;
    GetErrorInfo(0, dropped.Put());
    TellPipeProblem(bstrServer, bstrSourceName, hr);
    if (plClientID) *plClientID = 0;
    return hr;
  }
  if (plClientID) *plClientID = progress.id;
  return hr;
}

void CoKelLoupeOutOfProcServer::ConnectSteps(const KelErrorContext& ctx, HRESULT& result, BSTR bstrServer,
                                             BSTR bstrSourceName, ConnectProgress& progress) {
  result = E_FAIL;
  if (!eventMgrCreated_) {
    ComPtr<IKelLoupeEventMgr> created;
    HRESULT hr = CoCreateInstance(CLSID_KelLoupeEventMgr, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(created.Put()));
    if (FAILED(hr))
      KelThrowError(ctx, hr, code::kCreateComponentFailed, u"Create instance of KelLoupeEventMgr",
                    {{u"CLSID", CLSID_KelLoupeEventMgr}, {u"IID", IID_IKelLoupeEventMgr}});
    hr = created->Create(reinterpret_cast<LONG_PTR>(window_));
    if (FAILED(hr)) {
      result = hr;
      KelChainErrorFrom(ctx, hr, created.get(), IID_IKelLoupeEventMgr, u"Creating a new EventManager");
    }
    eventMgr_ = std::move(created);
    eventMgrCreated_ = true;
  }

  std::u16string server = kel::UpperAsciiLetters(TextOf(bstrServer));
  std::u16string source = kel::UpperAsciiLetters(TextOf(bstrSourceName));
  IKelLoupeObjectMgr* objectMgr = nullptr;
  if (auto it = serverTable_.find(server); it != serverTable_.end()) {
    objectMgr = it->second.get();
  } else {
    HRESULT hr = CoCreateInstance(CLSID_KelLoupeObjectMgr, nullptr, CLSCTX_ALL,
                                  IID_PPV_ARGS(progress.newObjectMgr.Put()));
    if (FAILED(hr))
      KelThrowError(ctx, hr, code::kCreateComponentFailed, u"CoCreate CLSID_KelLoupeObjectMgr Object",
                    {{u"CLSID", CLSID_KelLoupeObjectMgr}, {u"IID", IID_IKelLoupeObjectMgr}});
    objectMgr = progress.newObjectMgr.get();
  }

  ++clientCounter_;
  progress.counterRaised = true;
  // The table's key is upper-cased; a pipe is opened by the name as its first client wrote it (ssh matches
  // its Host aliases by case).
  kel::Bstr serverText(TextOf(bstrServer));
  kel::Bstr sourceText(source);
  HRESULT hr = objectMgr->Initialize(eventMgr_.get(), serverText.get(), sourceText.get(), clientCounter_);
  if (FAILED(hr)) {
    result = hr;
    KelChainErrorFrom(ctx, hr, objectMgr, IID_IKelLoupeObjectMgr,
                      u"Initialize the object manager with the ClientID and Source Information");
  }
  progress.id = clientCounter_;
  if (progress.newObjectMgr) serverTable_.emplace(server, std::move(progress.newObjectMgr));
  const std::string caller = kel::bus::CallerConnection();
  {
    kel::win::CriticalSectionLock lock(lock_);
    ClientRecord record;
    record.server = std::move(server);
    record.source = std::move(source);
    record.caller = caller;
    record.callerProcess = kel::bus::ConnectionProcessId(caller);
    record.writtenServer = TextOf(bstrServer);
    record.writtenSource = TextOf(bstrSourceName);
    clientTable_[progress.id] = std::move(record);
  }
  progress.subscribed = true;
  WatchCaller(caller);

  if (!ReleaseSemaphore(newClientSemaphore_.get(), 1, nullptr)) {
    result = E_FAIL;
    KelThrowLastError(ctx, code::kReleaseSemaphoreFailed, u"Release Semaphore");
  }
  result = S_OK;
}

void CoKelLoupeOutOfProcServer::UndoConnect(ConnectProgress& progress) {
  KelErrorInfoSaver saver;
  // A subscription that was fully made goes the way Disconnect ends it: record, id, pipe, object manager
  // and event manager as the last one out.
  if (progress.subscribed) EndSubscription(progress.id);
  progress.newObjectMgr.Reset();
  // A first Connect that failed leaves no server entry: its event manager (and its thread and module lock)
  // would otherwise outlive every subscription and keep the server from ever going idle.
  if (ComPtr<IKelLoupeEventMgr> eventMgr = TakeEventMgrWhenNoServer()) eventMgr->Destroy();
  if (progress.counterRaised) --clientCounter_;
  progress.id = 0;
}

// Resets the flag along with the pointer, so the next Connect creates a new event manager. The
// caller must call Destroy on what it gets; null also comes back when the table is empty but no
// manager was made.
ComPtr<IKelLoupeEventMgr> CoKelLoupeOutOfProcServer::TakeEventMgrWhenNoServer() {
  if (!serverTable_.empty()) return nullptr;
  eventMgrCreated_ = false;
  return std::move(eventMgr_);
}

HRESULT CoKelLoupeOutOfProcServer::SendCommand(LONG lClientID, LONG lCommand, BSTR bstrCommand, BSTR* pbstrReply) {
  std::u16string server;
  std::u16string source;
  {
    kel::win::CriticalSectionLock lock(lock_);
    auto it = clientTable_.find(lClientID);
    if (it == clientTable_.end()) return E_INVALIDARG;
    if (!CallerOwns(it->second)) return RefuseForeignId(u"SendCommand", lClientID);
    server = it->second.writtenServer;  // ssh matches its Host aliases by case
    source = it->second.source;
  }
  return SendCommandServing(std::move(server), std::move(source), lCommand, bstrCommand, pbstrReply,
                            deliveryDepth_ == 0);
}

HRESULT CoKelLoupeOutOfProcServer::SetFilter(LONG lClientID, BSTR bstrFilter) {
  kel::win::CriticalSectionLock lock(lock_);
  auto it = clientTable_.find(lClientID);
  if (it == clientTable_.end()) return E_INVALIDARG;
  if (!CallerOwns(it->second)) return RefuseForeignId(u"SetFilter", lClientID);
  // The working buffer holds 127 characters and the terminator: longer texts are cut there.
  it->second.filter = ParseFilterText(bstrFilter ? std::u16string_view(bstrFilter, SysStringLen(bstrFilter))
                                                 : std::u16string_view());
  return S_OK;
}

bool CoKelLoupeOutOfProcServer::CallerOwns(const ClientRecord& record) const {
  const std::string caller = kel::bus::CallerConnection();
  if (caller == record.caller) return true;
  // Another thread of the client that made it (each thread has its own connection).
  return !caller.empty() && record.callerProcess != 0 && kel::bus::ConnectionProcessId(caller) == record.callerProcess;
}

HRESULT CoKelLoupeOutOfProcServer::RefuseForeignId(const char16_t* method, LONG lClientID) const {
  KelErrorContext ctx(CLSID_KelLoupeOutOfProcServer, IID_IKelLoupeOutOfProcServer, method);
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    result = E_ACCESSDENIED;
    KelThrowError(ctx, E_ACCESSDENIED, code::kForeignClientId, u"The ClientID belongs to another client",
                  {{u"ClientID", kel::ToUtf16(std::to_string(lClientID))},
                   {u"Caller", kel::ToUtf16(kel::bus::CallerConnection())}});
  });
}

HRESULT CoKelLoupeOutOfProcServer::Disconnect(LONG lClientID) {
  {
    kel::win::CriticalSectionLock lock(lock_);
    auto it = clientTable_.find(lClientID);
    if (it != clientTable_.end() && !CallerOwns(it->second)) return RefuseForeignId(u"Disconnect", lClientID);
  }
  return EndSubscription(lClientID);
}

HRESULT CoKelLoupeOutOfProcServer::EndSubscription(LONG lClientID) {
  KelErrorContext ctx(CLSID_KelLoupeOutOfProcServer, IID_IKelLoupeOutOfProcServer, u"Disconnect");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    std::u16string server;
    std::u16string source;
    {
      kel::win::CriticalSectionLock lock(lock_);
      auto it = clientTable_.find(lClientID);
      if (it == clientTable_.end()) {
        result = S_FALSE;
        return;
      }
      server = it->second.server;
      source = it->second.source;
    }
    auto entry = serverTable_.find(server);
    if (entry == serverTable_.end()) {
      result = S_FALSE;
      return;
    }
    ComPtr<IKelLoupeObjectMgr> objectMgr = entry->second;
    kel::Bstr sourceText(source);
    HRESULT hr = objectMgr->RemoveClient(lClientID, sourceText.get());
    if (FAILED(hr)) {
      result = hr;
      KelChainErrorFrom(ctx, hr, objectMgr.get(), IID_IKelLoupeObjectMgr,
                        u"remove the clientID reference from the ClientIDVector");
    }
    ComPtr<IDispatch> sink;  // released after the lock: a sink's Release is its own code
    bool callerHasMore = false;
    std::string caller;
    {
      kel::win::CriticalSectionLock lock(lock_);
      auto it = clientTable_.find(lClientID);
      if (it != clientTable_.end()) {
        sink = std::move(it->second.sink);
        caller = std::move(it->second.caller);
        clientTable_.erase(it);
        if (sink) StopUnusedFlow(sink.get());
        for (const auto& [id, record] : clientTable_) callerHasMore = callerHasMore || record.caller == caller;
      }
    }
    if (!callerHasMore) callerWatches_.erase(caller);
    LONG size = 0;
    hr = objectMgr->GetSize(&size);
    if (FAILED(hr)) {
      result = hr;
      KelChainErrorFrom(ctx, hr, objectMgr.get(), IID_IKelLoupeObjectMgr, u"Get the size of the Object Map sources");
    }
    if (size == 0) serverTable_.erase(server);
    objectMgr.Reset();
    if (ComPtr<IKelLoupeEventMgr> eventMgr = TakeEventMgrWhenNoServer()) {
      hr = eventMgr->Destroy();
      if (FAILED(hr)) {
        result = hr;
        KelChainErrorFrom(ctx, hr, eventMgr.get(), IID_IKelLoupeEventMgr, u"Destroy the EventManager");
      }
    }
    result = S_OK;
  });
}

void CoKelLoupeOutOfProcServer::WatchCaller(const std::string& caller) {
  if (caller.empty() || callerWatches_.count(caller)) return;
  callerWatches_.emplace(caller, kel::bus::ConnectionWatch(caller, [this, caller] { DisconnectCaller(caller); }));
}

void CoKelLoupeOutOfProcServer::DisconnectCaller(const std::string& caller) {
  // The bus let go of the client's references before this runs: the object lives until this is done.
  ComPtr<IKelLoupeOutOfProcServer> keepAlive = ComPtr<IKelLoupeOutOfProcServer>::Share(this);
  callerWatches_.erase(caller);
  std::vector<LONG> made;
  {
    kel::win::CriticalSectionLock lock(lock_);
    for (const auto& [id, record] : clientTable_)
      if (record.caller == caller) made.push_back(id);
  }
  for (LONG id : made) EndSubscription(id);
}

HRESULT CoKelLoupeOutOfProcServer::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  return CreateConnectionPointEnumerator(&connectionPoint_, Identity(), ppEnum);
}

HRESULT CoKelLoupeOutOfProcServer::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  if (riid != DIID__IKelLoupeOutOfProcServerEvents) return CONNECT_E_NOCONNECTION;
  *ppCP = &connectionPoint_;
  // The caller owns the returned pointer and must release it.
  connectionPoint_.AddRef();
  return S_OK;
}

DWORD CoKelLoupeOutOfProcServer::Run() {
  // The stop event is first because the wait reports the lowest signalled index: when both are
  // signalled, stopping wins.
  HANDLE waits[2] = {StopEvent(), newClientSemaphore_.get()};
  DWORD result = 0;
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) break;
    // A failed wait ends the thread with the error code as its exit value.
    if (w != WAIT_OBJECT_0 + 1) {
      result = GetLastError();
      break;
    }
    // Posting does not wait, and the tables stay with the main thread. One message can settle
    // several ids: with the cursor at 2 and the counter at 5, ResolveSinks tries 3, 4 and 5,
    // stopping early at one that no sink claims.
    PostMessageW(postTarget_.load(), WM_NEW_CLIENT, 0, 0);
  }
  SetErrorInfo(0, nullptr);
  return result;
}

}  // namespace kel::loupe
