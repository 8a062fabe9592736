/*
 * Talks to a COM automation object by member name. Create obtains the dispatch pointer, and the
 * other methods pack their arguments as variants, send them through Call and turn the returned
 * variant into a plain result. Call asks the object for a member's id on first use and keeps it
 * for later calls. Create must succeed before anything else can work.
 */
#include "tools/loupe-tail/PollClient.h"

#include <algorithm>

#include "platform/com/Activation.h"
#include "platform/com/DispatchCall.h"
#include "interfaces/KelLoupePoll.h"

namespace kel::tools {

HRESULT PollClient::Create() {
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(u"KelLoupe.Poll", &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(poll_.Put()));
}

HRESULT PollClient::Call(const char16_t* name, WORD flags, std::vector<kel::Variant> args, VARIANT* result) {
  if (!poll_) return E_POINTER;
  // The map owns a copy of the name, so a caller's pointer need not outlive the call. A failed
  // lookup is not stored, and the next call asks the object again.
  auto found = ids_.find(name);
  if (found == ids_.end()) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = poll_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    found = ids_.emplace(name, id).first;
  }
  static_assert(sizeof(kel::Variant) == sizeof(VARIANT), "arguments are passed as an array of VARIANT");
  // For Connect, {server, source, inProcess} goes out as {inProcess, source, server}. The vector
  // is a copy, so the caller's order is untouched.
  std::reverse(args.begin(), args.end());  // the dispatch convention: last argument first
  DISPID put = DISPID_PROPERTYPUT;
  // A property put must pass its new value as a named argument with the id DISPID_PROPERTYPUT; a
  // method call names none.
  DISPPARAMS params{args.empty() ? nullptr : args.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                    static_cast<UINT>(args.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
  return poll_->Invoke(found->second, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, nullptr, nullptr);
}

HRESULT PollClient::Connect(const std::u16string& server, const std::u16string& source, LONG inProcess) {
  return Call(u"Connect", DISPATCH_METHOD, {kel::Variant::Str(server), kel::Variant::Str(source), kel::Variant::I4(inProcess)},
              nullptr);
}

HRESULT PollClient::Disconnect() { return Call(u"Disconnect", DISPATCH_METHOD, {}, nullptr); }

HRESULT PollClient::WaitForLogItem(LONG ms, bool* ready) {
  kel::Variant result;
  // A failed call, or an answer that is not a VT_I4, leaves ready false rather than undefined.
  HRESULT hr = Call(u"WaitForLogItem", DISPATCH_METHOD, {kel::Variant::I4(ms)}, &result);
  *ready = SUCCEEDED(hr) && result.vt == VT_I4 && result.lVal != 0;
  return hr;
}

HRESULT PollClient::PollLogItem(ComPtr<IKelLoupeLogItem>* item) {
  kel::Variant result;
  HRESULT hr = Call(u"PollLogItem", DISPATCH_METHOD, {}, &result);
  if (FAILED(hr)) return hr;
  // A call can succeed and still carry no object; that becomes an error, so the caller never sees
  // success without an item.
  if (result.vt != VT_DISPATCH || !result.pdispVal) return E_UNEXPECTED;
  return result.pdispVal->QueryInterface(IID_PPV_ARGS(item->Put()));
}

HRESULT PollClient::SetFilter(const std::u16string& filter) {
  return Call(u"Filter", DISPATCH_PROPERTYPUT, {kel::Variant::Str(filter)}, nullptr);
}

HRESULT PollClient::SendCommand(LONG command, const std::u16string& text, std::u16string* reply) {
  // Through the vtable: a late-bound call drops the reply text of a command that fails.
  auto poll = poll_.As<IKelLoupePoll>();
  if (!poll) return E_NOINTERFACE;
  kel::Bstr answer;
  // The reply is copied out before hr is looked at, so the caller gets the text on failure too.
  HRESULT hr = poll->SendCommand(command, kel::Bstr(text).get(), answer.Put());
  *reply = std::u16string(answer.View());
  return hr;
}

}  // namespace kel::tools
