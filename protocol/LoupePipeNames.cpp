/*
 * Puts a log source's two pipe names together from the server, a fixed middle part and the source.
 * Both names come from one joining helper. Only the control name has a length limit, which is
 * checked before the string is built, and the buffer form is a copy of the string form's result.
 */
#include "protocol/LoupePipeNames.h"

namespace kel::loupe {
namespace {

constexpr std::u16string_view kControlPrefix = u"\\pipe\\KelLoupeCtl_";
constexpr std::u16string_view kDataPrefix = u"\\pipe\\KelLoupe_";

std::u16string Join(std::u16string_view server, std::u16string_view prefix, std::u16string_view source) {
  std::u16string name;
  name.reserve(2 + server.size() + prefix.size() + source.size());
  name += u"\\\\";
  name += server;
  name += prefix;
  name += source;
  return name;
}

}  // namespace

HRESULT BuildControlPipeName(std::u16string_view server, std::u16string_view source, std::u16string* out) {
  if (!out) return E_POINTER;
  std::size_t length = 2 + server.size() + kControlPrefix.size() + source.size();
  // The terminator needs one of the 260 places, so a length of 259 passes and 260 is refused.
  if (length >= kPipeNameBufferChars) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
  *out = Join(server, kControlPrefix, source);
  return S_OK;
}

HRESULT FormatControlPipeName(const char16_t* server, const char16_t* source, char16_t* buffer, std::size_t count) {
  if (!buffer) return E_POINTER;
  std::u16string name;
  HRESULT hr = BuildControlPipeName(server ? std::u16string_view(server) : std::u16string_view(),
                                    source ? std::u16string_view(source) : std::u16string_view(), &name);
  if (FAILED(hr)) return hr;
  // The caller's count may be below 260, so it is checked separately, with room for the
  // terminator, before the first character is copied.
  if (name.size() >= count) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  name.copy(buffer, name.size());
  buffer[name.size()] = 0;
  return S_OK;
}

std::u16string BuildDataPipeName(std::u16string_view server, std::u16string_view source) {
  return Join(server, kDataPrefix, source);
}

}  // namespace kel::loupe
