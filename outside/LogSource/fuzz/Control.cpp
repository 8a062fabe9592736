// The control exchange: any request or reply bytes are read without fault, and what the kit's writers send
// arrives whole. The first byte picks the side and the form; for a written message the next four give the
// number and the rest the text (UTF-16 code units for a request, as a client passes it; UTF-8 for a reply).
#include <cstdint>
#include <cstring>
#include <string>

#include "outside/LogSource/ControlProtocol.h"
#include "platform/com/Bstr.h"
#include "platform/testing/fuzz/CodeUnits.h"
#include "platform/testing/fuzz/FuzzCheck.h"
#include "platform/win/Text.h"
#include "protocol/SendCommand.h"

namespace {

// The message ends at its first zero byte, so that is where a text's bytes end too.
std::string UpToZero(std::string text) { return text.substr(0, text.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel;
  if (size < 5) return 0;
  std::uint8_t choice = data[0];
  std::int32_t number;
  std::memcpy(&number, data + 1, sizeof number);
  std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);

  if (choice & 1) {
    std::optional<std::u16string> text;
    (void)loupe::ParseControlReply(rest, &text);
    text.reset();
    std::string reply = logsource::FormatControlReply(number, rest);
    HRESULT hr = loupe::ParseControlReply(reply, &text);
    KEL_FUZZ_CHECK(text.has_value());
    if (std::to_string(number).size() + 1 + rest.size() > logsource::kMaxReplyBytes) {
      KEL_FUZZ_CHECK(hr == E_FAIL);
    } else {
      KEL_FUZZ_CHECK(hr == number && *text == ToUtf16(UpToZero(std::string(rest))));
    }
    return 0;
  }

  std::string why;
  (void)logsource::ParseControlRequest({data + 5, size - 5}, &why);
  std::u16string text = kel::fuzz::CodeUnits(data + 5, size - 5);
  Bstr command(text);
  auto format = choice & 2 ? loupe::RequestFormat::Spaced : loupe::RequestFormat::Compact;
  std::string request;
  if (FAILED(loupe::FormatControlRequest(format, number, command.get(), &request))) return 0;
  auto parsed = logsource::ParseControlRequest(
      {reinterpret_cast<const BYTE*>(request.data()), request.size()}, &why);
  KEL_FUZZ_CHECK(parsed && parsed->command == number && parsed->text == UpToZero(ToUtf8(text)));
  return 0;
}
