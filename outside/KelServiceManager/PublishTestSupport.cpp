/*
 * Lets a test follow a published source and compare what arrives with the error log. SourceWatcher
 * must Connect first, since its other methods use poll_ unchecked; Synchronize then shows that
 * items get through, and Next or Until takes them in turn. FieldsOf flattens an item into plain
 * values, and LogRecords parses the log file for the same kind of checks. Failed expectations are
 * recorded without ending the test, so the helpers still return what they have.
 */
#include "outside/KelServiceManager/PublishTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/File.h"
#include "platform/win/Handle.h"
#include "platform/win/Time.h"
#include "protocol/LoupePipeNames.h"

namespace kel::test {

HRESULT SourceWatcher::Connect(std::u16string_view source) {
  HRESULT hr = CoCreateInstance(CLSID_KelLoupePoll, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(poll_.Put()));
  if (FAILED(hr)) return hr;
  // Connects once the source serves its pipe: a try before that would leave an "Open pipe" record in the log
  // that a test reads back.
  testing::WaitUntil([&] { return SourceIsServed(source); });
  Bstr server(u"."), name(source);
  return poll_->Connect(server.get(), name.get(), 1);
}

bool SourceWatcher::Synchronize(const std::function<void(const std::u16string& description)>& publish) {
  bool arrived = false;
  // Up to 100 rounds of 100 ms make the 10 s. The last digit of n numbers the marker, so round 13
  // sends "watcher marker 3".
  for (int n = 0; !arrived && n < 100; ++n) {
    publish(u"watcher marker " + std::u16string(1, u'0' + n % 10));
    LONG ready = 0;
    poll_->WaitForLogItem(100, &ready);
    arrived = ready != 0;
  }
  if (!arrived) return false;
  publish(u"watcher synchronized");
  // Waiting only reported that an item was ready, and several markers may be queued. Reading up to
  // the last one clears them, so the test's next item is its own.
  Until(u"watcher synchronized");
  return true;
}

ComPtr<IKelLoupeLogItem> SourceWatcher::Next(DWORD ms) {
  LONG ready = 0;
  ComPtr<IKelLoupeLogItem> item;
  // A failed wait and a timeout both leave item null, so callers can't tell them apart.
  if (SUCCEEDED(poll_->WaitForLogItem(static_cast<LONG>(ms), &ready)) && ready) poll_->PollLogItem(item.Put());
  return item;
}

std::vector<ComPtr<IKelLoupeLogItem>> SourceWatcher::Until(std::u16string_view sentinel) {
  std::vector<ComPtr<IKelLoupeLogItem>> items;
  // The 10 s limit applies to each item, not to the whole call. The sentinel is taken from the
  // queue but not returned.
  for (;;) {
    ComPtr<IKelLoupeLogItem> item = Next();
    if (!item) {
      ADD_FAILURE() << "no sentinel within 10 s after " << items.size() << " items";
      return items;
    }
    if (DescriptionOf(item.get()) == sentinel) return items;
    items.push_back(std::move(item));
  }
}

namespace {

// The getter comes in as a member pointer, so one helper serves all text properties. The text is
// copied because the Bstr frees its own on return.
std::u16string TextOf(IKelLoupeLogItem* item, HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*get)(BSTR*)) {
  Bstr text;
  EXPECT_EQ((item->*get)(text.Put()), S_OK);
  return std::u16string(text.View());
}

std::vector<std::pair<std::u16string, std::u16string>> ParametersOf(IKelLoupeLogItem* item) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  ComPtr<IKelLoupeLogParams> params;
  EXPECT_EQ(item->get_Parameters(params.Put()), S_OK);
  LONG count = 0;
  // The expectation above doesn't stop the test, so a missing list must be caught here before it
  // is used.
  if (!params || FAILED(params->get_Count(&count))) return out;
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IKelLoupeLogParam> param;
    Bstr name;
    Variant value, text;
    if (FAILED(params->get_Item(i, param.Put())) || FAILED(param->get_Name(name.Put()))) break;
    param->get_Value(&value);
    VariantChangeType(&text, &value, 0, VT_BSTR);
    out.emplace_back(std::u16string(name.View()),
                     text.vt == VT_BSTR ? std::u16string(text.bstrVal, SysStringLen(text.bstrVal)) : u"");
  }
  return out;
}

}  // namespace

ItemFields FieldsOf(IKelLoupeLogItem* item) {
  ItemFields f;
  item->get_Severity(&f.severity);
  item->get_Category(&f.category);
  item->get_Code(&f.code);
  item->get_Code32(&f.code32);
  item->get_ResultCode(&f.resultCode);
  item->get_LineNumber(&f.line);
  item->get_Time(&f.time);
  f.server = TextOf(item, &IKelLoupeLogItem::get_Server);
  f.source = TextOf(item, &IKelLoupeLogItem::get_Source);
  f.function = TextOf(item, &IKelLoupeLogItem::get_FunctionName);
  f.file = TextOf(item, &IKelLoupeLogItem::get_FileName);
  f.description = TextOf(item, &IKelLoupeLogItem::get_Description);
  f.iid = TextOf(item, &IKelLoupeLogItem::get_IID);
  f.clsid = TextOf(item, &IKelLoupeLogItem::get_CLSID);
  f.parameters = ParametersOf(item);
  return f;
}

std::u16string DescriptionOf(IKelLoupeLogItem* item) { return TextOf(item, &IKelLoupeLogItem::get_Description); }

// OPEN_EXISTING makes this a pure probe: it opens the pipe only if it is there and closes it at
// once. Any failure to open counts as not served.
bool SourceIsServed(std::u16string_view source) {
  HANDLE pipe = CreateFileW(loupe::BuildDataPipeName(u".", source).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  CloseHandle(pipe);
  return true;
}

// A file that can't be opened gives an empty list without failing the test. A line that doesn't
// parse is left out, so later records move up one index.
std::vector<errorlog::JsonValue> LogRecords(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<errorlog::JsonValue> records;
  for (std::string line; std::getline(in, line);) {
    auto record = errorlog::ParseJson(line);
    EXPECT_TRUE(record) << line;
    if (record) records.push_back(std::move(*record));
  }
  return records;
}

std::string FirstDescription(const errorlog::JsonValue& record) {
  const errorlog::JsonValue* entries = record.Find("entries");
  // An "entries" member that is no array has empty items, so it gives the empty text just as a
  // missing one does.
  return entries && !entries->items.empty() ? entries->items[0].TextOf("description") : "";
}

}  // namespace kel::test
