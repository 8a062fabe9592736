#pragma once
// Status items: log items that a link of the chain makes itself to tell the client something about the
// stream rather than about the application, such as how many items a slow reader missed. They carry Code32
// KEL_STATUS_ITEM_CODE32 (which the monitor turns into OnStatusMessage when StatusEvents is on), Code 0x7004,
// category 0 (the kit's own) and severity 2 (a warning: something the client should have seen is missing).
//
// Every link that skips items (the log source's per-reader queue, the poll adapter's queue) says so with the
// same item, "Skipped N items" with the parameter Skipped = N, at the place of the gap.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Variant.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "platform/win/WinError.h"

namespace kel::loupe {

inline constexpr SHORT kStatusItemCategory = 0;
inline constexpr SHORT kStatusItemSeverity = 2;
inline constexpr SHORT kStatusItemCode = 0x7004;
inline constexpr std::u16string_view kSkippedParameter = u"Skipped";
// The end-of-stream item: the monitor's reader ended (the source closed its end, a playback file ended, a record
// file failed...). Its description says why in words; this parameter carries the reader's result (VT_I4).
inline constexpr std::u16string_view kResultParameter = u"Result";

// Makes item a status item with this description (time now, server null: whoever fills servers fills it).
inline HRESULT FillStatusItem(IKelLoupeLogItem* item, std::u16string_view source, std::u16string_view description) {
  HRESULT hr = S_OK;
  auto step = [&hr](HRESULT result) {
    if (SUCCEEDED(hr)) hr = result;
  };
  step(item->put_Category(kStatusItemCategory));
  step(item->put_Severity(kStatusItemSeverity));
  step(item->put_Code(kStatusItemCode));
  step(item->put_Code32(KEL_STATUS_ITEM_CODE32));
  step(item->put_Time(win::CurrentDate()));
  step(item->put_Source(Bstr(source).get()));
  step(item->put_Description(Bstr(description).get()));
  return hr;
}

// "Skipped N items" with Skipped = N (VT_I4, or VT_I8 for counts past its range).
inline HRESULT FillSkippedItemsStatus(IKelLoupeLogItem* item, std::u16string_view source, std::uint64_t skipped) {
  std::u16string description = u"Skipped " + ToUtf16(std::to_string(skipped)) + u" items";
  HRESULT hr = FillStatusItem(item, source, description);
  if (FAILED(hr)) return hr;
  ComPtr<IKelLoupeLogParams> params;
  hr = item->get_Parameters(params.Put());
  if (FAILED(hr)) return hr;
  Variant count;
  if (skipped <= 0x7FFFFFFFu) {
    count = Variant::I4(static_cast<LONG>(skipped));
  } else {
    count.vt = VT_I8;
    count.llVal = static_cast<LONGLONG>(skipped);
  }
  return params->Add(Bstr(kSkippedParameter).get(), count);
}

// The description, with Result = the reader's result.
inline HRESULT FillEndOfStreamStatus(IKelLoupeLogItem* item, std::u16string_view source, std::u16string_view why,
                                     HRESULT result) {
  HRESULT hr = FillStatusItem(item, source, why);
  if (SUCCEEDED(hr)) hr = item->put_ResultCode(result);
  ComPtr<IKelLoupeLogParams> params;
  if (SUCCEEDED(hr)) hr = item->get_Parameters(params.Put());
  if (SUCCEEDED(hr)) hr = params->Add(Bstr(kResultParameter).get(), Variant::I4(result));
  return hr;
}

// Why a data pipe's reader ended, when its read failed with hr: the end-of-stream item's description.
inline std::u16string_view PipeReadEndReason(HRESULT hr) {
  if (hr == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE))
    return u"The source closed the data pipe (it ended, refused or dropped this reader)";
  if (hr == HRESULT_FROM_WIN32(ERROR_MORE_DATA)) return u"The source sent a message longer than 1024 bytes";
  if (hr == HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)) return u"The connection to the remote machine ended";
  if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA))
    return u"The stream from the remote machine was not kel-pipe-relay's framing";
  return u"Reading the source failed";
}
// Why a remote data pipe's reader ended when its session was lost (ERROR_BAD_NETPATH): the host, and what
// this process kept of what ssh said last, which a client of another process could not look up.
inline std::u16string LostConnectionReason(std::u16string_view server, std::u16string_view pipePath) {
  std::u16string why = u"The connection to " + std::u16string(server) + u" ended";
  std::string said = kel::win::DescribePipeProblem(pipePath, ERROR_BAD_NETPATH);
  if (!said.empty()) why += u": " + ToUtf16(said);
  return why;
}
inline constexpr std::u16string_view kRebuildEndReason = u"An item from the source could not be rebuilt";

// The reader's result an end-of-stream item carries; nullopt for any other item.
inline std::optional<HRESULT> EndOfStreamResultOf(IKelLoupeLogItem* item) {
  LONG code32 = 0;
  if (FAILED(item->get_Code32(&code32)) || code32 != KEL_STATUS_ITEM_CODE32) return std::nullopt;
  ComPtr<IKelLoupeLogParams> params;
  LONG count = 0;
  if (FAILED(item->get_Parameters(params.Put())) || !params || FAILED(params->get_Count(&count))) return std::nullopt;
  for (LONG i = 0; i < count; ++i) {
    ComPtr<IKelLoupeLogParam> param;
    Bstr name;
    Variant value;
    if (FAILED(params->get_Item(i, param.Put())) || !param || FAILED(param->get_Name(name.Put()))) continue;
    if (name.View() != kResultParameter || FAILED(param->get_Value(&value)) || value.vt != VT_I4) continue;
    return static_cast<HRESULT>(value.lVal);
  }
  return std::nullopt;
}

// A fresh status item of the log item class, created in process and filled by fill(item).
template <class Fill>
HRESULT MakeStatusItem(Fill&& fill, IKelLoupeLogItem** out) {
  *out = nullptr;
  ComPtr<IKelLoupeLogItem> item;
  HRESULT hr = CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_IKelLoupeLogItem,
                                item.PutVoid());
  if (FAILED(hr)) return hr;
  hr = fill(item.get());
  if (FAILED(hr)) return hr;
  *out = item.Detach();
  return S_OK;
}

inline HRESULT MakeSkippedItemsStatus(std::u16string_view source, std::uint64_t skipped, IKelLoupeLogItem** out) {
  return MakeStatusItem([&](IKelLoupeLogItem* item) { return FillSkippedItemsStatus(item, source, skipped); }, out);
}

inline HRESULT MakeEndOfStreamStatus(std::u16string_view source, std::u16string_view why, HRESULT result,
                                     IKelLoupeLogItem** out) {
  return MakeStatusItem([&](IKelLoupeLogItem* item) { return FillEndOfStreamStatus(item, source, why, result); },
                        out);
}

}  // namespace kel::loupe
