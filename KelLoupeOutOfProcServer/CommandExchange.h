#pragma once
// A client's control exchange with its source, made on a thread of its own: the exchange may wait up to 5 s
// for a source that does not answer, and the server's main thread, which must answer the client's call,
// goes on serving every other client meanwhile (their calls, and with servePosted its window's messages:
// the items).
//
// Threads: the exchange's thread owns copies of what it sends and writes the result and the reply, which
// the calling thread reads only after the thread has said it is done.
#include <string>

#include "platform/com/Bstr.h"

namespace kel::loupe {

HRESULT SendCommandServing(std::u16string server, std::u16string source, LONG lCommand, BSTR bstrCommand,
                           BSTR* pbstrReply, bool servePosted);

}  // namespace kel::loupe
