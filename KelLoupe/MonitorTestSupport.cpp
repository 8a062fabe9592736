/*
 * Gives the monitor's tests both ends of a stream: a log source that publishes made-up items, and
 * a sink that records what the monitor delivers. A test starts the source, binds a monitor by
 * display name, advises a sink and publishes; the items then come back through the sink's Invoke.
 * The remaining helpers read those items back, count the process's threads and a thread's windows,
 * or check that a numbered stream lost nothing without saying so. Most helpers report trouble as
 * test failures, so a caller may carry on after one.
 */
#include "KelLoupe/MonitorTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/testing/Components.h"
#include "platform/testing/ConnectionPoints.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "protocol/LogItemMessage.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Time.h"
#include "platform/win/Wait.h"
#include "interfaces/StatusItem.h"

namespace kel::loupe::testing {

std::vector<std::u16string> RecordingSink::Descriptions() const {
  std::vector<std::u16string> out;
  for (const auto& item : items) out.push_back(DescriptionOf(item.get()));
  return out;
}


HRESULT RecordingSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                              UINT*) {
  switch (id) {
    case DISPID_OnReceiveLogItem: {
      if (params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      ComPtr<IKelLoupeLogItem> item;
      params->rgvarg[0].pdispVal->QueryInterface(IID_PPV_ARGS(item.Put()));
      // Stored before the callback runs, so onItem already finds the item counted in items.
      items.push_back(item);
      if (onItem) onItem(item.get());
      return S_OK;
    }
    case DISPID_OnGetFilter:
      ++filterCalls;
      if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
      // A failing filterResult leaves the caller's result untouched, yet the call has been
      // counted.
      if (FAILED(filterResult)) return filterResult;
      if (result) VariantCopy(result, &filterAnswer);
      return S_OK;
    case DISPID_OnStatusMessage:
      if (params->cArgs != 1 || params->rgvarg[0].vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
      statusMessages.emplace_back(params->rgvarg[0].bstrVal ? params->rgvarg[0].bstrVal : u"");
      // Pushed once per message, so it shares its index with statusMessages: a status that arrives
      // after two items records 2.
      statusAfter.push_back(items.size());
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

void LiveSourceTest::SetUp() {
  // S_OK exactly: a thread whose apartment was already initialised gets S_FALSE, which stops the
  // set-up here.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  kel::testing::RegisterKitComponents(components_);
}

void LiveSourceTest::TearDown() {
  // As a member, the source would otherwise be destroyed only after the apartment is gone.
  source_.reset();
  CoUninitialize();
}

kel::logsource::LogSource& LiveSourceTest::StartSource(const std::u16string& name, Warnings warnings) {
  kel::logsource::LogSourceOptions options;
  options.source = name;
  if (warnings == Warnings::Silent) options.warn = [](const std::string&) {};
  return StartSource(std::move(options));
}

kel::logsource::LogSource& LiveSourceTest::StartSource(kel::logsource::LogSourceOptions options) {
  // On a second call the new source is constructed before the old one is destroyed, and references
  // returned earlier then dangle.
  source_ = std::make_unique<kel::logsource::LogSource>(std::move(options));
  EXPECT_EQ(source_->Start(), S_OK);
  return *source_;
}

bool LiveSourceTest::WaitForReader() {
  return kel::testing::WaitUntil([&] { return source_->ReaderCount() > 0; });
}

void LiveSourceTest::Publish(const ItemSpec& wanted) {
  ASSERT_EQ(source_->Publish(MakeItem(wanted).get()), S_OK);
}

ComPtr<RecordingSink> NewSink() {
  ComPtr<RecordingSink> sink;
  EXPECT_EQ(kel::com::MakeObject(&sink), S_OK);
  return sink;
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  // The directory has one entry per thread, the calling thread included.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::size_t WindowCount(DWORD threadId) {
  std::size_t n = 0;
  EnumThreadWindows(
      threadId,
      [](HWND, LPARAM count) {
        ++*reinterpret_cast<std::size_t*>(count);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&n));
  return n;
}

HRESULT Bind(const std::u16string& displayName, ComPtr<IKelLoupe>* monitor) {
  return CoGetObject(displayName.c_str(), nullptr, IID_PPV_ARGS(monitor->Put()));
}

DWORD Advise(IKelLoupe* monitor, IUnknown* sink) {
  return kel::testing::AdviseEvents(monitor, DIID__IKelLoupeEvents, sink);
}

HRESULT Unadvise(IKelLoupe* monitor, DWORD cookie) {
  return kel::testing::UnadviseEvents(monitor, DIID__IKelLoupeEvents, cookie);
}

ComPtr<IKelLoupeLogItem> MakeItem(const ItemSpec& wanted) {
  ComPtr<IKelLoupeLogItem> item;
  HRESULT hr = CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put()));
  EXPECT_EQ(hr, S_OK) << "log item class not available";
  // Null goes back to the caller, with the failure already recorded.
  if (!item) return item;
  kel::Bstr description(wanted.description);
  item->put_Description(description.get());
  item->put_Severity(wanted.severity);
  item->put_Category(wanted.category);
  item->put_Code(wanted.code);
  item->put_Code32(wanted.code32);
  item->put_Time(kel::win::CurrentDate());
  return item;
}

std::vector<BYTE> MessageOf(IKelLoupeLogItem* item) {
  std::vector<BYTE> bytes = LogItemMessage(item);
  EXPECT_FALSE(bytes.empty());
  return bytes;
}

std::u16string DescriptionOf(IKelLoupeLogItem* item) {
  kel::Bstr text;
  item->get_Description(text.Put());
  return std::u16string(text.View());
}

std::optional<std::uint64_t> SkippedCountOf(IKelLoupeLogItem* item) {
  LONG code32 = 0;
  if (FAILED(item->get_Code32(&code32)) || code32 != KEL_STATUS_ITEM_CODE32) return std::nullopt;
  ComPtr<IKelLoupeLogParams> params;
  ComPtr<IKelLoupeLogParam> param;
  kel::Bstr name;
  kel::Variant value;
  // The order matters: each call uses the pointer that the one before it filled, and the first
  // failure ends the chain. Only the first parameter is looked at.
  if (FAILED(item->get_Parameters(params.Put())) || FAILED(params->get_Item(0, param.Put())) ||
      FAILED(param->get_Name(name.Put())) || name.View() != kSkippedParameter || FAILED(param->get_Value(&value))) {
    return std::nullopt;
  }
  EXPECT_TRUE(value.vt == VT_I4 || value.vt == VT_I8);
  auto count = static_cast<std::uint64_t>(value.vt == VT_I8 ? value.llVal : value.lVal);
  EXPECT_EQ(DescriptionOf(item), kel::ToUtf16("Skipped " + std::to_string(count) + " items"));
  return count;
}

std::optional<std::uint64_t> NumberedStream::Follow(IKelLoupeLogItem* item) {
  if (auto count = SkippedCountOf(item)) {
    EXPECT_GT(*count, 0u);
    skipped += *count;
    // With next at 5, a count of 3 moves it to 8, so the item "8" is then the one expected.
    next += *count;
    return std::nullopt;
  }
  // std::stoull throws on text that does not start with a number, so other status items must not
  // reach this point.
  std::uint64_t number = std::stoull(kel::ToUtf8(DescriptionOf(item)));
  EXPECT_EQ(number, next) << "an item out of order, or missing without a status item";
  // Continues from the number received, not the one expected, so a single gap gives one failure
  // rather than one for every later item.
  next = number + 1;
  ++received;
  return number;
}

}  // namespace kel::loupe::testing
