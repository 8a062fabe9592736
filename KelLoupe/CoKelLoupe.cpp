#include "KelLoupe/CoKelLoupe.h"

#include <mutex>
#include <utility>

#include "platform/com/ErrorInfo.h"
#include "platform/com/TaskMem.h"
#include "platform/com/TypeLibRegistry.h"
#include "common/ChainError.h"
#include "common/ErrorCodes.h"
#include "common/KelErrorInfoSaver.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "common/ReportErrorToLog.h"
#include "protocol/SendCommand.h"
#include "KelLoupe/KelLoupeClassObject.h"
#include "KelLoupe/OpenWaits.h"
#include "common/KelLoupeEnumerators.h"
#include "outside/LoupePS/KelLoupeTypeLibrary.h"
#include "platform/win/LastError.h"
#include "platform/win/Thread.h"
#include "platform/win/Time.h"
#include "platform/win/Window.h"

namespace kel::loupe {
namespace {

constexpr char16_t kWindowClass[] = u"KelLoupeMonitorWindow";

LPCWSTR MonitorWindowClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &CoKelLoupe::WindowProc;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);
  });
  return kWindowClass;
}

HRESULT CopyOut(const std::u16string& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

CoKelLoupe::CoKelLoupe(std::u16string server, std::u16string source, std::optional<std::u16string> options,
                       KelLoupeClassObject* owner)
    : owner_(owner) {
  MonitorOptions read;
  optionsResult_ = ReadMonitorOptions(server, source, options, &read);
  core_ = MakeMonitorCore(std::move(server), std::move(source), std::move(read));
  optionsText_ = options.value_or(u"");
}

CoKelLoupe::~CoKelLoupe() = default;

const kel::com::TypeLibraryDescription& CoKelLoupe::TypeLibrary() { return KelLoupeTypeLibrary(); }

HRESULT CoKelLoupe::FinalConstruct() {
  KelErrorContext ctx(CLSID_KelLoupe, u"FinalConstruct");
  HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
    if (FAILED(optionsResult_)) {
      // Playback options without a file number name no file: say so, rather than fail later at "Open pipe".
      result = optionsResult_;
      KelThrowError(ctx, result, code::kParameterRejected, u"Checking Parameter",
                    {{u"PARAM", u"Options"}, {u"Options", optionsText_}});
    }
    window_ = CreateWindowExW(0, MonitorWindowClass(), u"CoKelLoupe", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                              nullptr, nullptr);
    if (!window_) {
      result = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
      KelThrowLastError(ctx, code::kCreateWindowFailed, u"CreateWindow");
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    core_->SetWindow(window_);
    result = StartMonitoring();
    // A client waiting for the source binds again and again: the wait is logged once (OpenWaits.h).
    const std::u16string input = core_->Server() + u"/" + core_->Source() + u"," + optionsText_;
    if (SUCCEEDED(result)) {
      TheOpenWaits().Opened(input);
    } else if (TheOpenWaits().Failed(input, result, GetTickCount64())) {
      KelChainError(ctx, result, u"StartMonitoring");
    } else {
      ComPtr<IErrorInfo> told;  // the caller has the result; the log has the wait's first failure
      GetErrorInfo(0, told.Put());
    }
  });
  if (FAILED(hr)) {
    KelErrorInfoSaver saver;
    HRESULT stopped = StopMonitoring();
    ComPtr<IKelErrorInfo> error;
    if (FAILED(stopped) &&
        ChainError(ctx, stopped, u"Stopping monitor object since start failed", error.Put()))
      ReportErrorToLog(error.get());
  }
  return hr;
}

HRESULT CoKelLoupe::StartMonitoring() {
  KelErrorContext ctx(CLSID_KelLoupe, u"StartMonitoring");
  return KelMethod(ctx, [&] {
    HRESULT hr = core_->InitializePipe();
    if (FAILED(hr)) KelChainError(ctx, hr, u"InitializePipe");
    core_->Start(ctx);
    return S_OK;
  });
}

bool CoKelLoupe::OnWindowThread() const {
  return window_ && GetWindowThreadProcessId(window_, nullptr) == GetCurrentThreadId();
}

HRESULT CoKelLoupe::StopMonitoring() {
  KelErrorContext ctx(CLSID_KelLoupe, u"StopMonitoring");
  return KelMethod(ctx, [&] {
    // On the window's thread, the delivery thread's last sends are served while the stop waits, so what is
    // still queued reaches the sinks in order. Elsewhere nothing queued can reach them any more.
    core_->Stop(OnWindowThread() ? MonitorCore::Queued::Deliver : MonitorCore::Queued::Drop);
    return S_OK;
  });
}

void CoKelLoupe::FinalRelease() {
  releasingThread_.store(GetCurrentThreadId());
  if (owner_) owner_->RemoveMonitor(this);
  owner_ = nullptr;
  KelErrorContext ctx(CLSID_KelLoupe, u"FinalRelease");
  KelErrorInfoSaver saver;
  KelLoggingMethod(ctx, [&] {
    // A client in the multithreaded apartment may let go on any thread, and only the binding thread can
    // destroy the window: elsewhere the window is cut loose before the stop, so that thread, pumping later,
    // never reaches this monitor once it is gone.
    const bool onWindowThread = OnWindowThread();
    if (window_ && !onWindowThread) DetachWindow();
    HRESULT hr = StopMonitoring();
    if (FAILED(hr)) KelChainError(ctx, hr, u"StopMonitoring");
    if (window_ && onWindowThread) DestroyWindow(window_);
    window_ = nullptr;
    return S_OK;
  });
  // Sinks still advised are let go as the monitor goes, outside the lock: a sink's Release is its own code.
  SinkList sinks;
  {
    kel::win::CriticalSectionLock lock(core_->Lock());
    filters_.clear();
    std::swap(sinks, sinks_);
    SinksChanged();
  }
}

// IKelLoupe: no frame and no error object, as clients of this interface expect.

HRESULT CoKelLoupe::get_Server(BSTR* pbstrServer) { return CopyOut(core_->Server(), pbstrServer); }
HRESULT CoKelLoupe::get_Source(BSTR* pbstrSource) { return CopyOut(core_->Source(), pbstrSource); }

HRESULT CoKelLoupe::SendCommand(LONG lCommand, BSTR bstrCommand, BSTR* pbstrReply) {
  return kel::loupe::SendCommand(core_->Server(), core_->Source(), RequestFormat::Compact, lCommand, bstrCommand,
                                 pbstrReply);
}

HRESULT CoKelLoupe::get_StatusEvents(LONG* plStatusEvents) {
  if (!plStatusEvents) return E_POINTER;
  *plStatusEvents = statusEvents_.load();
  return S_OK;
}

HRESULT CoKelLoupe::put_StatusEvents(LONG lStatusEvents) {
  statusEvents_.store(lStatusEvents);
  return S_OK;
}

HRESULT CoKelLoupe::InterfaceSupportsErrorInfo(REFIID riid) { return riid == IID_IKelLoupe ? S_OK : S_FALSE; }

HRESULT CoKelLoupe::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (!ppEnum) return E_POINTER;
  return CreateConnectionPointEnumerator(&connectionPoint_, Identity(), ppEnum);
}

HRESULT CoKelLoupe::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (!ppCP) return E_POINTER;
  *ppCP = nullptr;
  if (riid != DIID__IKelLoupeEvents) return CONNECT_E_NOCONNECTION;
  *ppCP = &connectionPoint_;
  connectionPoint_.AddRef();
  return S_OK;
}

HRESULT CoKelLoupe::GetClassInfo(ITypeInfo** ppTI) {
  if (!ppTI) return E_POINTER;
  *ppTI = nullptr;
  {
    kel::win::CriticalSectionLock lock(core_->Lock());
    if (classInfo_) return classInfo_.CopyTo(ppTI);
  }
  ComPtr<ITypeLib> library;
  HRESULT hr = LoadRegTypeLib(LIBID_KelLoupeLib, 1, 0, 0, library.Put());
  if (FAILED(hr)) return hr;
  ComPtr<ITypeInfo> info;
  hr = library->GetTypeInfoOfGuid(CLSID_KelLoupe, info.Put());
  if (FAILED(hr)) return hr;
  kel::win::CriticalSectionLock lock(core_->Lock());
  if (!classInfo_) classInfo_ = info;
  return classInfo_.CopyTo(ppTI);
}

HRESULT CoKelLoupe::GetGUID(DWORD dwGuidKind, GUID* pGUID) {
  if (!pGUID) return E_POINTER;
  if (dwGuidKind == GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *pGUID = DIID__IKelLoupeEvents;
    return S_OK;
  }
  *pGUID = GUID_NULL;
  return E_FAIL;
}

}  // namespace kel::loupe
