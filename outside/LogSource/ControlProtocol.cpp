/*
 * Converts between control-pipe bytes and values: a request becomes a command number and text, a
 * result number and text become a reply. Neither function keeps state. The parser narrows a view
 * step by step and copies the text only once everything before it has passed.
 */
#include "outside/LogSource/ControlProtocol.h"

#include <cstdio>

#include "platform/com/HResult.h"

namespace kel::logsource {

std::optional<ControlRequest> ParseControlRequest(std::span<const BYTE> message, std::string* why) {
  std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (auto zero = text.find('\0'); zero != std::string_view::npos) text = text.substr(0, zero);
  if (text.empty()) {
    *why = "empty request";
    return std::nullopt;
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    *why = "no colon after the command number";
    return std::nullopt;
  }
  std::string_view number = text.substr(0, colon);
  bool negative = !number.empty() && number.front() == '-';
  if (negative) number.remove_prefix(1);
  // Ten digits hold any 32-bit value, and the cap keeps value from overflowing in the loop.
  // Leading zeros count, so 00000000007 is refused.
  if (number.empty() || number.size() > 10) {
    *why = "command number is not a 32-bit decimal number";
    return std::nullopt;
  }
  long long value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') {
      *why = "command number is not a 32-bit decimal number";
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // The sign is applied first because the range is lopsided: -2147483648 passes, 2147483648 does
  // not.
  if (value < -2147483648LL || value > 2147483647LL) {
    *why = "command number is not a 32-bit decimal number";
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return ControlRequest{static_cast<LONG>(value), std::string(rest)};
}

std::string FormatControlReply(HRESULT number, std::string_view text) {
  char head[16];
  int n = std::snprintf(head, sizeof head, "%d:", static_cast<int>(number));
  // n includes the colon: for number 0 it is 2, so 4093 bytes of text just fit the 4095.
  if (static_cast<std::size_t>(n) + text.size() > kMaxReplyBytes) {
    char refused[128];
    std::snprintf(refused, sizeof refused, "%d:reply of %zu bytes exceeds the %zu-byte limit", static_cast<int>(E_FAIL),
                  static_cast<std::size_t>(n) + text.size(), kMaxReplyBytes);
    return refused;
  }
  std::string reply(head, static_cast<std::size_t>(n));
  reply += text;
  return reply;
}

}  // namespace kel::logsource
