#include "outside/KelServiceManager/RecordPublisher.h"

#include <new>

#include "outside/KelServiceManager/RecordLogItem.h"
#include "platform/com/ErrorInfo.h"

namespace kel::servicemanager {

namespace {

// Tried in order until the item fits one data-pipe message: whole, texts cut, texts cut short, and last
// without properties.
// The kit's defaults otherwise: several readers, a slow one skipped with a warning on standard error.
logsource::LogSourceOptions SourceOptions(const std::u16string& name) {
  logsource::LogSourceOptions options;
  options.source = name;
  // The executable is often started by the very call whose record comes first, while a monitor waits for
  // its source to appear: that monitor gets the record.
  options.holdForFirstReader = std::chrono::seconds(2);
  return options;
}

constexpr ItemBudget kBudgets[] = {{}, {.maxText = 160}, {.maxText = 32}, {.maxText = 32, .keepProperties = false}};

}  // namespace

std::u16string RecordPublisher::SourceNameOf(std::u16string_view registryKey) {
  while (!registryKey.empty() && (registryKey.back() == u'\\' || registryKey.back() == u'/')) {
    registryKey.remove_suffix(1);
  }
  std::size_t separator = registryKey.find_last_of(u"\\/");
  return std::u16string(separator == std::u16string_view::npos ? registryKey : registryKey.substr(separator + 1));
}

RecordPublisher::RecordPublisher(std::u16string sourceName)
    : sourceName_(std::move(sourceName)), source_(SourceOptions(sourceName_)) {}

RecordPublisher::~RecordPublisher() = default;  // the source stops and drains

HRESULT RecordPublisher::Open(std::u16string_view sourceName, std::unique_ptr<RecordPublisher>* out) {
  if (sourceName.empty()) return E_INVALIDARG;
  try {
    std::unique_ptr<RecordPublisher> publisher(new RecordPublisher(std::u16string(sourceName)));
    HRESULT hr = publisher->source_.Start();
    if (FAILED(hr)) return hr;
    *out = std::move(publisher);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT RecordPublisher::Publish(IKelErrorRecord* record) {
  // An item too large to save leaves an error object on the thread; the caller's must survive.
  ComPtr<IErrorInfo> callersError;
  GetErrorInfo(0, callersError.Put());
  HRESULT hr = PublishFitted(record);
  SetErrorInfo(0, callersError.get());
  return hr;
}

HRESULT RecordPublisher::PublishFitted(IKelErrorRecord* record) {
  HRESULT hr = E_FAIL;
  for (const ItemBudget& budget : kBudgets) {
    ComPtr<IKelLoupeLogItem> item;
    if (FAILED(hr = RecordToLogItem(record, sourceName_, &item, budget))) return hr;
    hr = source_.Publish(item.get());
    if (hr != KEL_E_LOGITEM_TOO_LARGE) return hr;
  }
  return hr;
}

}  // namespace kel::servicemanager
