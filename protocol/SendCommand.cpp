#include "protocol/SendCommand.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "protocol/LoupePipeNames.h"
#include "platform/win/LastError.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/Text.h"

namespace kel::loupe {

HRESULT FormatControlRequest(RequestFormat format, LONG lCommand, BSTR bstrCommand, std::string* request) {
  std::string text = bstrCommand ? kel::ToUtf8(kel::BstrView(bstrCommand)) : "(null)";
  // The source takes one blank after the colon for the spaced form's separator: a text that starts with a
  // blank goes in that form, so the blank it starts with arrives.
  bool spaced = format == RequestFormat::Spaced || (!text.empty() && text.front() == ' ');
  std::string r = std::to_string(lCommand) + (spaced ? ": " : ":") + text;
  r.push_back('\0');  // part of the message
  if (r.size() > kControlBufferBytes) return E_INVALIDARG;
  *request = std::move(r);
  return S_OK;
}

HRESULT ParseControlReply(std::string_view reply, std::optional<std::u16string>* text) {
  std::size_t nul = reply.find('\0');
  if (nul != std::string_view::npos) reply = reply.substr(0, nul);
  std::size_t colon = reply.find(':');
  if (colon == std::string_view::npos) return S_OK;
  // The number reads like the C library's atoi on a 32-bit long: white space, sign, digits, first other stops.
  std::string number(reply.substr(0, colon));
  long long n = std::strtoll(number.c_str(), nullptr, 10);
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  // What is not UTF-8 is kept, for the tools to show as the bytes they were.
  *text = kel::ToUtf16KeepingBytes(reply.substr(colon + 1));
  return static_cast<HRESULT>(n);
}

HRESULT SendCommand(std::u16string_view server, std::u16string_view source, RequestFormat format, LONG lCommand,
                    BSTR bstrCommand, BSTR* pbstrReply) {
  std::string request;
  HRESULT hr = FormatControlRequest(format, lCommand, bstrCommand, &request);
  if (FAILED(hr)) return hr;
  std::u16string pipeName;
  hr = BuildControlPipeName(server, source, &pipeName);
  if (FAILED(hr)) return hr;

  // One byte more than the reply may hold, so a reply of exactly 4096 bytes still gets its terminator.
  std::vector<char> reply(kControlBufferBytes + 1, '\0');
  DWORD read = 0;
  // NMPWAIT_NOWAIT makes the call fail when no pipe instance is free, where it would otherwise
  // wait. A reply longer than the size given fails the call as well, so a cut text never reaches
  // the parser.
  if (!CallNamedPipeW(pipeName.c_str(), request.data(), static_cast<DWORD>(request.size()), reply.data(),
                      static_cast<DWORD>(kControlBufferBytes), &read, NMPWAIT_NOWAIT)) {
    return HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
  }
  std::optional<std::u16string> text;
  hr = ParseControlReply(std::string_view(reply.data(), read), &text);
  // The text is handed over even when the number is a failure. The caller owns the new string.
  if (text && pbstrReply) {
    BSTR copy = SysAllocStringLen(text->data(), static_cast<UINT>(text->size()));
    if (!copy) return E_OUTOFMEMORY;
    *pbstrReply = copy;
  }
  return hr;
}

}  // namespace kel::loupe
