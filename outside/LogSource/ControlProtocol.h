#pragma once
// The source's side of the control exchange: a request "N:text" plus a zero byte, a reply "N:text".
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace kel::logsource {

// A request holds at most this many bytes; so does a reply, less one byte that the caller's terminator needs.
inline constexpr std::size_t kMaxControlMessage = 4096;
inline constexpr std::size_t kMaxReplyBytes = kMaxControlMessage - 1;

struct ControlRequest {
  LONG command = 0;
  std::string text;  // ANSI (UTF-8) bytes, as sent
};

// Reads a request: an optional '-' and decimal digits that fit 32 bits, a colon, the text up to the first zero
// byte (or the end when the sender left the terminator out). One blank right after the colon is the form the
// out-of-process monitor sends and is not part of the text. Returns nullopt with *why for anything else.
std::optional<ControlRequest> ParseControlRequest(std::span<const BYTE> message, std::string* why);

// "N:text". A reply that would exceed kMaxReplyBytes is not cut: it becomes an E_FAIL reply saying so.
std::string FormatControlReply(HRESULT number, std::string_view text);

}  // namespace kel::logsource
