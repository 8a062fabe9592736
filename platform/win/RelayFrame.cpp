/*
 * Builds length-prefixed frames and takes them back out of a byte stream. Both appenders add to
 * the caller's string, and the error one goes through the plain one. The parser checks each header
 * against its kind's limit before it waits for the body, so a bad length fails at once instead of
 * filling the buffer.
 */
#include "platform/win/RelayFrame.h"

namespace kel::win {
namespace {

void AppendU32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The cast through unsigned char keeps a byte such as 0xFF from widening to a negative value and
// setting the higher bits.
std::uint32_t ReadU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// The longest body a kind may carry; 0 for a kind that does not exist.
std::size_t Limit(char kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::Ready: return kRelayGreeting.size() + 64;
    case FrameKind::Error: return 4 + 4096;
    case FrameKind::Message: return kMaxRelayMessage;
  }
  return 0;
}

}  // namespace

void AppendFrame(std::string* out, FrameKind kind, std::string_view body) {
  out->push_back(static_cast<char>(kind));
  AppendU32(out, static_cast<std::uint32_t>(body.size()));
  out->append(body);
}

void AppendErrorFrame(std::string* out, DWORD error, std::string_view text) {
  std::string body;
  AppendU32(&body, error);
  // Text is cut to 4096 bytes, which with the number's 4 fills the limit exactly.
  body.append(text.substr(0, Limit('E') - 4));
  AppendFrame(out, FrameKind::Error, body);
}

FrameParser::Status FrameParser::Next(FrameKind* kind, std::string_view* body) {
  // Consumed bytes are dropped once they are most of the buffer, so it never grows past a few frames.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  std::size_t available = buffer_.size() - consumed_;
  if (available < kFrameHeaderBytes) return Status::NeedMore;
  const char* header = buffer_.data() + consumed_;
  std::size_t limit = Limit(header[0]);
  std::uint32_t length = ReadU32(header + 1);
  if (limit == 0 || length > limit) return Status::Broken;
  // Nothing is consumed here, so the next call reads the same header again.
  if (available - kFrameHeaderBytes < length) return Status::NeedMore;
  *kind = static_cast<FrameKind>(header[0]);
  *body = std::string_view(header + kFrameHeaderBytes, length);
  consumed_ += kFrameHeaderBytes + length;
  return Status::Frame;
}

bool ParseErrorBody(std::string_view body, DWORD* error, std::string* text) {
  if (body.size() < 4) return false;
  *error = ReadU32(body.data());
  text->assign(body.substr(4));
  return true;
}

}  // namespace kel::win
