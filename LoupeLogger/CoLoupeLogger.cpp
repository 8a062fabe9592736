#include "LoupeLogger/CoLoupeLogger.h"

#include <new>
#include <string>
#include <string_view>

#include "LoupeLogger/LoupeLoggerTypeLibrary.h"
#include "common/CoKelErrorInfo.h"
#include "common/ErrorCodes.h"
#include "common/ErrorSite.h"
#include "common/KelErrorContext.h"
#include "common/ReportErrorToLog.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/bus/AfterReply.h"
#include "platform/com/Bstr.h"
#include "platform/com/Marshal.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

namespace kel::logger {

namespace {

// The item's reads whose failures are ignored: a failed read counts as 0, a failed or null text as empty.
template <class T>
T Read(IKelLoupeLogItem* item, HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*get)(T*)) {
  T value{};
  // The output is used only on success, so a getter that writes something and then fails still
  // counts as 0.
  return SUCCEEDED((item->*get)(&value)) ? value : T{};
}

std::u16string ReadText(IKelLoupeLogItem* item, HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*get)(BSTR*)) {
  Bstr text;
  if (FAILED((item->*get)(text.Put()))) return u"";
  return std::u16string(text.View());
}

GUID ReadGuid(IKelLoupeLogItem* item, HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*get)(BSTR*)) {
  GUID guid{};
  // Empty or malformed text gives GUID_NULL, whatever the parser may have left in guid.
  if (!GuidFromString(ReadText(item, get), &guid)) guid = GUID_NULL;
  return guid;
}

std::u16string ValueText(const VARIANT& value) {
  Variant text;
  // A VT_I4 of 42 becomes "42"; a value that cannot be converted gives empty text, and LogItem
  // still adds its property.
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR)) || text.vt != VT_BSTR) return u"";
  return std::u16string(BstrView(text.bstrVal));
}

// The record goes to the log once the caller has its answer: writing the line and publishing the item cost a
// call through the bus more than all the rest, and their outcome is not the caller's. The thread does it right
// after the reply, before it serves the next call, so the records keep the order of the calls and the server
// leaves only once they are written (the error object holds the module until then). A call from inside the
// process logs before it returns.
void Report(IKelErrorInfo* error) {
  bus::AfterReply([error = ComPtr<IKelErrorInfo>::Share(error)] { ReportErrorToLog(error.get()); });
}

// The record of LogMessage and LogMsgParam: category 8, the code, result 0, one entry for this call site.
HRESULT LogText(const KelErrorContext& ctx, DWORD code, std::u16string_view description,
                const char16_t* propertyName = nullptr, std::u16string_view propertyValue = {}, KelSite site = {}) {
  ComPtr<CoKelErrorInfo> error;
  if (FAILED(CoKelErrorInfo::Create(&error))) return E_FAIL;
  error->SetInfo(category::kTestLogger, code, S_OK);
  error->ResetAndAddEntry(ctx.ClassId(), ctx.InterfaceId(), ctx.MethodName(), ToUtf16(site.FileName()), site.line,
                          description);
  if (propertyName) error->AddProperty(propertyName, propertyValue);
  Report(error.get());
  return S_OK;
}

// No exception leaves a method, though none of them uses the method frame.
template <class Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

const com::TypeLibraryDescription& CoLoupeLogger::TypeLibrary() { return LoupeLoggerTypeLibrary(); }

// The marshaler is aggregated with this object as its outer; inside the process it lets other
// apartments use the direct pointer instead of a proxy.
HRESULT CoLoupeLogger::FinalConstruct() { return CoCreateFreeThreadedMarshaler(Identity(), marshaler_.Put()); }

HRESULT CoLoupeLogger::QueryExtraInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(riid, ppv);
  return E_NOINTERFACE;
}

HRESULT CoLoupeLogger::LogMessage(BSTR bstrMsg) {
  KelErrorContext ctx(CLSID_KelLoupeLogger, IID_IKelLoupeLogger, u"LogMessage");
  return Guarded([&] { return LogText(ctx, code::kTestLoggerMessage, BstrView(bstrMsg)); });
}

HRESULT CoLoupeLogger::LogMsgParam(LONG Code, BSTR Msg, BSTR Param) {
  KelErrorContext ctx(CLSID_KelLoupeLogger, IID_IKelLoupeLogger, u"LogMsgParam");
  // The cast keeps the bits: a Code of -2147467259 is passed on as 0x80004005. The property is
  // always named Param1, even when Param is an empty string.
  return Guarded(
      [&] { return LogText(ctx, static_cast<DWORD>(Code), BstrView(Msg), u"Param1", BstrView(Param)); });
}

HRESULT CoLoupeLogger::LogItem(IUnknown* pObject) {
  KelErrorContext ctx(CLSID_KelLoupeLogger, IID_IKelLoupeLogger, u"LogItem");
  return Guarded([&]() -> HRESULT {
    ComPtr<IKelLoupeLogItem> item;
    if (!pObject || FAILED(pObject->QueryInterface(IID_PPV_ARGS(item.Put()))) || !item) return S_FALSE;

    // Time, Server, Severity and Code are not carried over; Source is read but not used.
    ReadText(item.get(), &IKelLoupeLogItem::get_Source);
    SHORT category = Read(item.get(), &IKelLoupeLogItem::get_Category);
    LONG code32 = Read(item.get(), &IKelLoupeLogItem::get_Code32);
    LONG resultCode = Read(item.get(), &IKelLoupeLogItem::get_ResultCode);
    std::u16string file = ReadText(item.get(), &IKelLoupeLogItem::get_FileName);
    LONG line = Read(item.get(), &IKelLoupeLogItem::get_LineNumber);
    std::u16string function = ReadText(item.get(), &IKelLoupeLogItem::get_FunctionName);
    std::u16string description = ReadText(item.get(), &IKelLoupeLogItem::get_Description);
    GUID iid = ReadGuid(item.get(), &IKelLoupeLogItem::get_IID);
    GUID clsid = ReadGuid(item.get(), &IKelLoupeLogItem::get_CLSID);

    ComPtr<CoKelErrorInfo> error;
    if (FAILED(CoKelErrorInfo::Create(&error))) return E_FAIL;
    error->SetInfo(static_cast<LONG>(category), static_cast<DWORD>(code32), resultCode);
    error->ResetAndAddEntry(clsid, iid, function, file, line, description);

    ComPtr<IKelLoupeLogParams> params;
    LONG count = 0;
    HRESULT hr = item->get_Parameters(params.Put());
    if (SUCCEEDED(hr) && !params) hr = E_POINTER;
    if (FAILED(hr) || FAILED(hr = params->get_Count(&count))) return hr;
    for (LONG i = 0; i < count; ++i) {
      ComPtr<IKelLoupeLogParam> param;
      if (FAILED(hr = params->get_Item(i, param.Put()))) return hr;
      if (!param) return E_POINTER;
      Bstr name;
      Variant value;
      param->get_Name(name.Put());
      param->get_Value(&value);
      error->AddProperty(name.View(), ValueText(value));
    }
    Report(error.get());
    return S_OK;
  });
}

HRESULT CoLoupeLogger::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IKelLoupeLogger ? S_OK : S_FALSE;
}

}  // namespace kel::logger
