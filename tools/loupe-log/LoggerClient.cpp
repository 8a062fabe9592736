/*
 * Calls the logger late bound through IDispatch. Create turns the ProgID into a class, starts it
 * as a local server, looks up the method's DISPID and, for an item call, fills one log item; Call
 * then only packs arguments and invokes. Create must succeed first, and Call needs a command with
 * the same method, because the DISPID and the item are kept from Create.
 */
#include "tools/loupe-log/LoggerClient.h"

#include "interfaces/KelLoupeLogItem.h"
#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/DispatchCall.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

namespace kel::tools {
namespace {

constexpr char16_t kLoggerProgId[] = u"LoupeLogger.LoupeLogger";
constexpr char16_t kItemProgId[] = u"KelLoupe.LogItem";

HRESULT MakeItem(const LogCommand& c, ComPtr<IDispatch>* out, std::string* why) {
  CLSID clsid{};
  ComPtr<IKelLoupeLogItem> item;
  HRESULT hr = CLSIDFromProgID(kItemProgId, &clsid);
  if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put()));
  if (FAILED(hr)) return *why = "cannot create a log item (KelLoupe.LogItem)", hr;
  const LogItemSpec& s = c.item;
  ComPtr<IKelLoupeLogParams> params;
  // The list is built before the loop starts, so every setter runs even when an earlier one fails;
  // the first failure in this order is returned. The Bstr temporaries live until the list is
  // complete.
  for (HRESULT step : {item->put_Severity(s.severity), item->put_Category(s.category), item->put_Code(s.code),
                       item->put_Code32(s.code32), item->put_FunctionName(Bstr(s.function).get()),
                       item->put_FileName(Bstr(s.file).get()), item->put_LineNumber(s.line),
                       item->put_Description(Bstr(c.text).get()), item->get_Parameters(params.Put())}) {
    if (FAILED(step)) return *why = "cannot fill the log item", step;
  }
  for (const auto& [name, value] : s.parameters) {
    if (FAILED(hr = params->Add(Bstr(name).get(), Variant::Str(value)))) {
      return *why = "cannot add parameter " + ToUtf8(name) + " to the log item", hr;
    }
  }
  *out = item.As<IDispatch>();
  // Call passes the item as an IDispatch, so an item without that interface is a failure here.
  return *out ? S_OK : E_NOINTERFACE;
}

}  // namespace

HRESULT LoggerClient::Create(const LogCommand& c, std::string* what, std::string* detail) {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(kLoggerProgId, &clsid);
  if (FAILED(hr)) {
    *detail = "run LoupeLogger /RegServer first";
    return *what = "LoupeLogger.LoupeLogger is not registered", hr;
  }
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(logger_.Put()));
  if (FAILED(hr)) {
    *detail = ToUtf8(com::LastActivationMessage());
    return *what = "cannot create LoupeLogger.LoupeLogger", hr;
  }
  // GetIDsOfNames takes non-const names, hence the cast.
  LPOLESTR names[] = {const_cast<LPOLESTR>(MethodName(c.method))};
  hr = logger_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &method_);
  if (FAILED(hr)) return *what = "LoupeLogger.LoupeLogger has no method " + ToUtf8(MethodName(c.method)), hr;
  if (c.method == LogMethod::Item) return MakeItem(c, &item_, what);
  return S_OK;
}

HRESULT LoggerClient::Call(const LogCommand& c, std::string* why) {
  EXCEPINFO exception{};
  // Stays the result if method is none of the enumerators.
  HRESULT hr = E_UNEXPECTED;
  switch (c.method) {
    case LogMethod::Message:
      hr = com::InvokeByDispid(logger_.get(), method_, {Variant::Str(c.text)}, nullptr, &exception);
      break;
    case LogMethod::Param:
      hr = com::InvokeByDispid(logger_.get(), method_,
                               {Variant::I4(c.code), Variant::Str(c.text), Variant::Str(c.param)}, nullptr,
                               &exception);
      break;
    case LogMethod::Item: {
      // A plain VARIANT releases nothing when it goes out of scope, so item_ keeps its reference
      // and serves the next call too. VariantClear here would drop a reference that was never
      // added.
      VARIANT item;
      VariantInit(&item);
      item.vt = VT_DISPATCH;
      item.pdispVal = item_.get();  // borrowed for the call
      hr = com::InvokeByDispid(logger_.get(), method_, {item}, nullptr, &exception);
      break;
    }
  }
  // DISP_E_EXCEPTION says only that the method raised an error; which one is in scode.
  if (hr == DISP_E_EXCEPTION) {
    hr = exception.scode;
    if (exception.bstrDescription) *why = ToUtf8(Bstr(exception.bstrDescription).View());
  }
  com::ClearExcepInfo(&exception);
  return hr;
}

}  // namespace kel::tools
