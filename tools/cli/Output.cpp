/*
 * Writes to a stdio stream until the first failure, which state_ remembers, so later calls return
 * false without touching the stream.
 */
#include "tools/cli/Output.h"

#include <cerrno>
#include <cstring>

namespace kel::cli {

bool Output::Write(std::string_view text) {
  if (state_ != OutputState::Open) return false;
  return Check(text.empty() || std::fwrite(text.data(), 1, text.size(), stream_) == text.size());
}

bool Output::Flush() {
  if (state_ != OutputState::Open) return false;
  return Check(std::fflush(stream_) == 0);
}

bool Output::Check(bool ok) {
  if (ok) return true;
  // Saved at once, because the calls below may overwrite errno.
  int error = errno;
  std::clearerr(stream_);
  if (error == EPIPE) {
    state_ = OutputState::Closed;
  } else {
    state_ = OutputState::Failed;
    std::fprintf(stderr, "%s: write error: %s\n", tool_.c_str(), std::strerror(error ? error : EIO));
  }
  return false;
}

}  // namespace kel::cli
