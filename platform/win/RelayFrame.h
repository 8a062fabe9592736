#pragma once
// The framing between a remote pipe's local end and kel-pipe-relay on the far machine, over the standard
// input and output of the SSH session. This comment is its definition.
//
// Both directions are a stream of frames:
//
//     frame = kind (1 byte) | length (4 bytes, unsigned, little-endian) | body (length bytes)
//
//   'R'  ready     relay to caller, always the first frame when the pipe opened. Its body is the relay's
//                  greeting, "kel-pipe-relay 1" (the protocol version), so that anything else on the
//                  session's output (a login script's chatter) is told apart from a relay.
//   'E'  error     relay to caller, then the relay ends. Body: the Win32 error number (4 bytes,
//                  little-endian), then UTF-8 text saying why (may be empty). As the first frame: the pipe
//                  could not be opened (ERROR_FILE_NOT_FOUND when nobody serves it, ERROR_ACCESS_DENIED for
//                  a name that is not one of the kit's pipes, ...). Later: the relay's pipe failed with it;
//                  ERROR_BROKEN_PIPE is the clean end, the source having closed the pipe.
//   'M'  message   both ways: one whole pipe message, 0 to kMaxRelayMessage bytes.
//
// The caller closing its output ends the connection. The session's output ending without the relay's clean
// end is a connection lost (ssh or the network failed, the far side was killed): the caller's reads then fail
// with ERROR_BAD_NETPATH, and what ssh said last is kept for DescribePipeProblem.
// A frame of another kind, or longer than its kind allows, is a broken session: the caller's reads then fail
// with ERROR_INVALID_DATA, not as an end the far side chose.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace kel::win {

enum class FrameKind : char { Ready = 'R', Error = 'E', Message = 'M' };

inline constexpr std::size_t kFrameHeaderBytes = 5;
inline constexpr std::size_t kMaxRelayMessage = 64 * 1024;
inline constexpr std::string_view kRelayGreeting = "kel-pipe-relay 1";

// Appends one frame to out.
void AppendFrame(std::string* out, FrameKind kind, std::string_view body);
void AppendErrorFrame(std::string* out, DWORD error, std::string_view text);

// Takes frames out of a byte stream that arrives in pieces of any size.
class FrameParser {
 public:
  enum class Status { Frame, NeedMore, Broken };

  // Adds bytes that arrived.
  void Feed(const void* data, std::size_t size) { buffer_.append(static_cast<const char*>(data), size); }
  // The next whole frame, if there is one; its body stays valid until the next Feed or Next.
  Status Next(FrameKind* kind, std::string_view* body);
  bool Empty() const { return consumed_ == buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
};

// The error number and text of an 'E' frame's body; false when the body is too short.
bool ParseErrorBody(std::string_view body, DWORD* error, std::string* text);

}  // namespace kel::win
