// The one file of the viewer that includes the platform layer (see PlatformBridge.h).
#include "LoupeView/PlatformBridge.h"

#include "common/ErrorCodes.h"
#include "common/KelRaise.h"
#include "common/ReportErrorToLog.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeLogItem.h"
#include "interfaces/StatusItem.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/HResult.h"
#include "platform/com/Moniker.h"
#include "platform/com/Variant.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Time.h"

#include <QElapsedTimer>
#include <QSocketNotifier>

namespace kel::view {
namespace {

// The length comes from the view and not from a terminator, and fromUtf16 copies the characters,
// so the result outlives the BSTR.
QString FromBstr(BSTR text) {
  std::u16string_view view = kel::BstrView(text);
  return QString::fromUtf16(view.data(), static_cast<qsizetype>(view.size()));
}
QString FromBstr(const kel::Bstr& text) { return FromBstr(text.get()); }

// The thread's error object's description when there is one, else the result's own sentence.
QString DescribeFailure(HRESULT hr) {
  ComPtr<IErrorInfo> info;
  // GetErrorInfo hands over the thread's error object and clears it, so a failure can be described
  // in these words only once. It returns S_FALSE when there is none, which SUCCEEDED would let
  // through; hence the comparison with S_OK.
  if (GetErrorInfo(0, info.Put()) == S_OK && info) {
    kel::Bstr description;
    if (SUCCEEDED(info->GetDescription(description.Put())) && description.Length() > 0) return FromBstr(description);
  }
  return QString::fromStdString(kel::HResultMessage(hr));
}

// Reads one item into a record; the failed step and its error when a property cannot be read.
class ItemReader {
 public:
  // The pointer is borrowed without a reference of its own: the caller must keep the item alive as
  // long as the reader.
  explicit ItemReader(IKelLoupeLogItem* item) : item_(item) {}

  // Each getter is called even after an earlier one failed, since the call is evaluated before
  // Step looks at its result. The record is therefore complete only when the returned value is
  // empty.
  std::optional<QString> Read(LogRecord* r) {
    Text("Server", &IKelLoupeLogItem::get_Server, &r->server);
    Text("Source", &IKelLoupeLogItem::get_Source, &r->source);
    DATE date = 0;
    Step("Time", item_->get_Time(&date));
    r->time = ToDateTime(date);
    Step("Severity", item_->get_Severity(&r->severity));
    Step("Category", item_->get_Category(&r->category));
    Step("Code", item_->get_Code(&r->code));
    Text("CLSID", &IKelLoupeLogItem::get_CLSID, &r->clsid);
    LONG value = 0;
    Step("Code32", item_->get_Code32(&value));
    r->code32 = value;
    Text("Description", &IKelLoupeLogItem::get_Description, &r->description);
    Text("FileName", &IKelLoupeLogItem::get_FileName, &r->fileName);
    Text("FunctionName", &IKelLoupeLogItem::get_FunctionName, &r->functionName);
    Text("IID", &IKelLoupeLogItem::get_IID, &r->iid);
    Step("LineNumber", item_->get_LineNumber(&value));
    r->lineNumber = value;
    Step("ResultCode", item_->get_ResultCode(&value));
    r->resultCode = value;
    Parameters(&r->parameters);
    return failure_;
  }

 private:
  void Step(const char* what, HRESULT hr) {
    // Only the first failure is kept. Its text is built at once, before another call can replace
    // the thread's error object.
    if (failure_ || SUCCEEDED(hr)) return;
    failure_ = QStringLiteral("Reading %1 of a log item: %2").arg(QLatin1String(what), DescribeFailure(hr));
  }
  void Text(const char* what, HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*get)(BSTR*), QString* out) {
    kel::Bstr text;
    Step(what, (item_->*get)(text.Put()));
    *out = FromBstr(text);
  }
  void Parameters(QStringList* out) {
    ComPtr<IKelLoupeLogParams> params;
    Step("Parameters", item_->get_Parameters(params.Put()));
    if (failure_) return;
    // A getter may succeed and still deliver null; this turns that into a reported failure before
    // the pointer is used.
    if (!params) return Step("Parameters", E_POINTER);
    LONG count = 0;
    Step("Parameters.Count", params->get_Count(&count));
    // Items are numbered from 0. The first failure ends the loop, so the list may then hold only
    // the leading parameters.
    for (LONG i = 0; !failure_ && i < count; ++i) {
      ComPtr<IKelLoupeLogParam> param;
      Step("Parameters.Item", params->get_Item(i, param.Put()));
      if (failure_) return;
      kel::Variant value;
      Step("Parameters.Item.Value", param->get_Value(&value));
      out->append(ValueText(value));
    }
  }
  static QString ValueText(const VARIANT& value) {
    // Strings are taken as they are and other types are converted, so a VT_I4 of 42 becomes "42".
    // A value that cannot be converted yields an empty string instead of a failure, which keeps
    // the later parameters at their positions.
    if (value.vt == VT_BSTR) return FromBstr(value.bstrVal);
    kel::Variant text;
    if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)) || !text.bstrVal) return {};
    return FromBstr(text.bstrVal);
  }
  static QDateTime ToDateTime(DATE date) {
    SYSTEMTIME st{};
    // A DATE counts days from 30 December 1899, with the time of day as the fraction: 2.25 is 1
    // January 1900, 06:00. A number out of range gives an invalid QDateTime and does not fail the
    // item.
    if (!VariantTimeToSystemTime(date, &st)) return {};
    return QDateTime(QDate(st.wYear, st.wMonth, st.wDay), QTime(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds));
  }

  IKelLoupeLogItem* item_;
  std::optional<QString> failure_;
};

// The monitor's end-of-stream item carries the reader's result as its parameter "Result"; the other status
// items (skipped items) do not.
bool IsEndOfStream(IKelLoupeLogItem* item) {
  ComPtr<IKelLoupeLogParams> params;
  LONG count = 0;
  // When the parameters cannot be read the answer is no, so the item is passed on as ordinary
  // status text. Below, a single unreadable parameter is merely passed over, and a matching name
  // is enough: its value is not looked at.
  if (FAILED(item->get_Parameters(params.Put())) || !params || FAILED(params->get_Count(&count))) return false;
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IKelLoupeLogParam> param;
    kel::Bstr name;
    if (SUCCEEDED(params->get_Item(i, param.Put())) && param && SUCCEEDED(param->get_Name(name.Put())) &&
        kel::BstrView(name.get()) == kel::loupe::kResultParameter) {
      return true;
    }
  }
  return false;
}

}  // namespace

GuiApartment::GuiApartment() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE, for a thread already initialized in this mode, counts as success and also needs its
  // CoUninitialize. A failed call, such as one on a thread in another mode, must not be balanced,
  // which is why the destructor asks this flag.
  initialized_ = SUCCEEDED(hr);
  if (!initialized_) error_ = QString::fromStdString(kel::DescribeHResult(hr));
}

GuiApartment::~GuiApartment() {
  if (initialized_) CoUninitialize();
}

void ReportToErrorLog(const QString& step, const QString& description) {
  try {
    // A named local, because the context is given a raw pointer into it that must stay valid while
    // the report is made.
    std::u16string function = step.toStdU16String();
    kel::KelErrorContext context(GUID_NULL, function.c_str(), u"LoupeView");
    ComPtr<kel::CoKelErrorInfo> error = kel::NewKelError(context, kel::KelSite{}, kel::category::kRaised,
                                                          kel::code::kViewerLogFailed, E_FAIL,
                                                          description.toStdU16String());
    kel::ReportErrorToLog(static_cast<IKelErrorInfo2*>(error.get()));
  } catch (...) {
    // Reporting must never take the viewer down.
  }
}

MessagePump::MessagePump(QObject* parent) : QObject(parent) {
  // The notifier is a child of this object and is deleted along with it.
  notifier_ = new QSocketNotifier(kel::win::GetQueueEventFd(), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &MessagePump::Pump);
}

MessagePump::~MessagePump() = default;

void MessagePump::Pump() {
  // A bounded round: at 10,000 items a second the queue is rarely empty, and Qt's own events (input,
  // repaints, timers) must still get their turn.
  constexpr qint64 kRoundMs = 8;
  QElapsedTimer round;
  round.start();
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // WM_QUIT is taken off the queue and dropped, so it does not end Qt's loop.
    if (msg.message != WM_QUIT) DispatchMessageW(&msg);
    // The clock is read after the dispatch: every round with a message waiting handles at least
    // one, and a slow handler can carry the round past the limit.
    if (round.elapsed() >= kRoundMs) break;
  }
}

// Returns only once the queue is found empty, so messages posted by the handlers it runs are
// dispatched too.
void MessagePump::DrainQueue() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message != WM_QUIT) DispatchMessageW(&msg);
  }
}

// The sink the monitor calls on the GUI thread. It answers OnGetFilter with no value (every item) and hands
// status messages on as text, never as items.
class ViewerSink final : public kel::loupe::KelLoupeEventSink<ViewerSink> {
 public:
  using ItemHandler = MonitorLink::ItemHandler;
  using ItemErrorHandler = MonitorLink::ItemErrorHandler;
  using StatusHandler = MonitorLink::StatusHandler;
  // Set while the link is advised; only the GUI thread reads or clears them.
  ItemHandler onItem;
  ItemErrorHandler onItemError;
  StatusHandler onStatus;
  StatusHandler onEnded;

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    switch (id) {
      case DISPID_OnReceiveLogItem: {
        // An event must carry exactly one argument of the expected type; anything else is refused
        // before the union member is read.
        if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        // Copies: a handler may stop the link, which clears the members while the copy still runs.
        ItemHandler handleItem = onItem;
        ItemErrorHandler handleError = onItemError;
        // Without an item handler the link has been released, and the event is acknowledged
        // without reading the item.
        if (!handleItem) return S_OK;
        ComPtr<IKelLoupeLogItem> item;
        // A null dispatch pointer becomes E_POINTER and takes the same path to the error handler
        // as an item lacking the interface.
        HRESULT hr = params->rgvarg[0].pdispVal
                         ? params->rgvarg[0].pdispVal->QueryInterface(IID_PPV_ARGS(item.Put()))
                         : E_POINTER;
        LogRecord record;
        std::optional<QString> failure =
            SUCCEEDED(hr) ? ItemReader(item.get()).Read(&record)
                          : QStringLiteral("A log item without its interface: %1").arg(DescribeFailure(hr));
        // The marker is trusted only on a record read without failure, as code32 may not have been
        // filled in otherwise. Whichever handler is chosen is copied too, for the same reason as
        // the two above.
        if (!failure && record.code32 == static_cast<qint32>(KEL_STATUS_ITEM_CODE32)) {
          // The monitor's own word about the stream, not an item of the source's.
          StatusHandler handleStatus = IsEndOfStream(item.get()) ? onEnded : onStatus;
          if (handleStatus) handleStatus(record.description);
        } else if (failure) {
          if (handleError) handleError(*failure);
        } else {
          handleItem(std::move(record));
        }
        // The monitor gets S_OK even for an unreadable item; that trouble goes to the error
        // handler alone.
        return S_OK;
      }
      case DISPID_OnGetFilter:
        // VariantInit sets VT_EMPTY, which stands for no value.
        if (result) VariantInit(result);
        return S_OK;
      case DISPID_OnStatusMessage: {
        if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
        StatusHandler handleStatus = onStatus;
        if (handleStatus) handleStatus(FromBstr(params->rgvarg[0].bstrVal));
        return S_OK;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
};

// The callbacks here last as long as the link, while the sink gets copies for each binding.
// Release drops only the binding, so Start can be called again after Stop.
struct MonitorLink::Impl {
  MonitorLink::ItemHandler onItem;
  MonitorLink::ItemErrorHandler onItemError;
  MonitorLink::StatusHandler onStatus;
  MonitorLink::StatusHandler onEnded;
  ComPtr<IKelLoupe> monitor;
  ComPtr<IConnectionPoint> point;
  ComPtr<ViewerSink> sink;
  DWORD cookie = 0;

  void Release() {
    // The handlers are emptied before the references go: if the monitor still holds the sink,
    // perhaps after a failed Unadvise, a late event finds nothing to call.
    if (sink) {
      sink->onItem = nullptr;
      sink->onItemError = nullptr;
      sink->onStatus = nullptr;
      sink->onEnded = nullptr;
    }
    point = nullptr;
    sink = nullptr;
    monitor = nullptr;
    cookie = 0;
  }
};

MonitorLink::MonitorLink(ItemHandler onItem, ItemErrorHandler onItemError, StatusHandler onStatus,
                         StatusHandler onEnded)
    : impl_(std::make_unique<Impl>()) {
  impl_->onItem = std::move(onItem);
  impl_->onItemError = std::move(onItemError);
  impl_->onStatus = std::move(onStatus);
  impl_->onEnded = std::move(onEnded);
}

// A failure to unadvise has no one to go to here, so its description is discarded.
MonitorLink::~MonitorLink() { Stop(); }

bool MonitorLink::IsBound() const { return impl_->monitor != nullptr; }

std::optional<QString> MonitorLink::Start(const QString& displayName) {
  // Starting again replaces the current binding; a failure while leaving the old one is not
  // returned.
  Stop();
  std::u16string name(reinterpret_cast<const char16_t*>(displayName.utf16()), static_cast<std::size_t>(displayName.size()));
  // Clears what an earlier call left on the thread, so that DescribeFailure cannot blame this
  // attempt with an old description.
  SetErrorInfo(0, nullptr);
  ComPtr<IBindCtx> context;
  ComPtr<IMoniker> moniker;
  // From here each step runs only if hr is still a success, so the first failure skips the rest
  // and reaches the single exit below with its own result.
  HRESULT hr = CreateBindCtx(0, context.Put());
  if (SUCCEEDED(hr)) {
    ULONG eaten = 0;
    hr = MkParseDisplayName(context.get(), name.c_str(), &eaten, moniker.Put());
  }
  if (SUCCEEDED(hr)) hr = moniker->BindToObject(context.get(), nullptr, IID_PPV_ARGS(impl_->monitor.Put()));
  // Status items come as items, so the sink tells the end of the stream from skipped items by their content.
  if (SUCCEEDED(hr)) hr = impl_->monitor->put_StatusEvents(0);
  ComPtr<IConnectionPointContainer> container;
  if (SUCCEEDED(hr)) hr = impl_->monitor->QueryInterface(IID_PPV_ARGS(container.Put()));
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IKelLoupeEvents, impl_->point.Put());
  if (SUCCEEDED(hr)) hr = kel::com::MakeObject(&impl_->sink);
  if (SUCCEEDED(hr)) {
    // The handlers must be in place before Advise, since events may arrive from then on. They are
    // copied, not moved, to remain available for the next Start.
    impl_->sink->onItem = impl_->onItem;
    impl_->sink->onItemError = impl_->onItemError;
    impl_->sink->onStatus = impl_->onStatus;
    impl_->sink->onEnded = impl_->onEnded;
    hr = impl_->point->Advise(static_cast<IDispatch*>(impl_->sink.get()), &impl_->cookie);
  }
  if (FAILED(hr)) {
    // The description is taken before Release, whose calls into the released objects could replace
    // the thread's error object.
    QString description = displayName + QStringLiteral(": ") + DescribeFailure(hr);
    impl_->Release();
    return description;
  }
  return std::nullopt;
}

std::optional<QString> MonitorLink::Stop() {
  // The monitor pointer marks a live binding, so a repeated Stop, or one before any Start, does
  // nothing.
  if (!impl_->monitor) return std::nullopt;
  std::optional<QString> failure;
  // A cookie of 0 means no connection was made and there is nothing to undo.
  if (impl_->point && impl_->cookie != 0) {
    HRESULT hr = impl_->point->Unadvise(impl_->cookie);
    if (FAILED(hr)) failure = DescribeFailure(hr);
  }
  impl_->Release();
  return failure;
}

}  // namespace kel::view
