#pragma once
// The control exchange with a log source: one request "N:text\0" (or "N: text\0"), one reply "N:text" whose
// number becomes the HRESULT. The kit sends no command of its own; this only carries what a client asks.
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/Bstr.h"
#include "platform/com/HResult.h"

namespace kel::loupe {

enum class RequestFormat {
  Compact,  // "%d:%s", the in-process monitor's; "%d: %s" for a text that starts with a blank, which the
            // source would otherwise take for the separator of the spaced form
  Spaced,   // "%d: %s", the out-of-process server's
};

inline constexpr std::size_t kControlBufferBytes = 4096;

// Returns the reply's number as the HRESULT, or the system error of the exchange. *pbstrReply is written only
// when the reply has a colon. A null text is sent as "(null)". A request that does not fit the 4096-byte
// request buffer is refused with E_INVALIDARG and nothing is sent; a reply of up to 4096 bytes is read whole.
// Takes no lock; any thread may call it.
HRESULT SendCommand(std::u16string_view server, std::u16string_view source, RequestFormat format, LONG lCommand,
                    BSTR bstrCommand, BSTR* pbstrReply);

// The request bytes, terminator included (exposed for tests of the wire format).
HRESULT FormatControlRequest(RequestFormat format, LONG lCommand, BSTR bstrCommand, std::string* request);

// Reads a reply message. Returns the HRESULT it carries; *text is set when it has a colon, its bytes that are
// not UTF-8 kept as ToUtf16KeepingBytes keeps them.
HRESULT ParseControlReply(std::string_view reply, std::optional<std::u16string>* text);

}  // namespace kel::loupe
