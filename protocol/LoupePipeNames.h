#pragma once
// The names of a log source's two pipes. Server "." is the local computer; both names go in unchanged.
#include <string>
#include <string_view>

#include "platform/com/HResult.h"

namespace kel::loupe {

// The control pipe name lives in a buffer of this many characters, terminator included.
inline constexpr std::size_t kPipeNameBufferChars = 260;

// "\\<server>\pipe\KelLoupeCtl_<source>". A name of more than 259 characters is refused with
// HRESULT_FROM_WIN32(ERROR_INVALID_NAME) and *out is left as it was; nothing is ever truncated.
// Null names count as empty.
HRESULT BuildControlPipeName(std::u16string_view server, std::u16string_view source, std::u16string* out);

// The same into the caller's 260-character buffer (always terminated on success, untouched on failure).
HRESULT FormatControlPipeName(const char16_t* server, const char16_t* source, char16_t* buffer, std::size_t count);

// "\\<server>\pipe\KelLoupe_<source>", in a growing string: any length.
std::u16string BuildDataPipeName(std::u16string_view server, std::u16string_view source);

// The server part of a recorded stream file's name ("<server>_<source>_<N>"): the local computer "." is
// written "local", since a name starting with "." is a hidden file here; any other server as it is.
inline std::u16string_view RecordFileServer(std::u16string_view server) {
  return server == u"." ? std::u16string_view(u"local") : server;
}

}  // namespace kel::loupe
