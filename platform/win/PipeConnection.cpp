#include "platform/win/PipeConnection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/win/LastError.h"
#include "platform/win/PipeName.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

// Messages per recvmmsg/sendmmsg call; larger spans are served over several calls.
constexpr std::size_t kBatch = 64;

// A real message carries the sender's address (both ends are bound: the accepted end shares the listener's,
// a client binds an anonymous one); the end of the stream leaves the address empty.
bool IsMessage(ssize_t n, socklen_t nameLength) { return n > 0 || nameLength > 0; }

}  // namespace

void BindAnonymousAddress(int fd) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An address of just the family asks the kernel for a unique abstract name.
  (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t));
}

PipeConnection::PipeConnection(PipeConnection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), shutDown_(o.shutDown_.load()) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    shutDown_.store(o.shutDown_.load());
  }
  return *this;
}

PipeConnection::~PipeConnection() { Close(); }

void PipeConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PipeConnection::Shutdown() {
  if (fd_ >= 0 && !shutDown_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

DWORD PipeConnection::EndOfStream() const { return IsShutDown() ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE; }

PipeConnection PipeConnection::Connect(std::u16string_view pipePath) {
  std::string path;
  if (DWORD e = ResolvePipePath(pipePath, false, &path); e != ERROR_SUCCESS) {
    // A missing pipe directory just means nobody has published a pipe yet.
    SetLastError(e);
    return {};
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    FailWithErrno(errno);
    return {};
  }
  PipeConnection c(fd);
  BindAnonymousAddress(fd);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking, so a full backlog (no free instance) fails at once instead of waiting.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    switch (err) {
      case EAGAIN: SetLastError(ERROR_PIPE_BUSY); break;
      case ENOENT: case ECONNREFUSED: case EPROTOTYPE: case ENOTSOCK: SetLastError(ERROR_FILE_NOT_FOUND); break;
      default: FailWithErrno(err);
    }
    return {};
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    FailWithErrno(errno);
    return {};
  }
  return c;
}

// The error of a failed send: our own shutdown first, then what the peer or the socket says.
DWORD PipeConnection::SendError(int err) const {
  if (IsShutDown()) return ERROR_OPERATION_ABORTED;
  if (err == EAGAIN) return ERROR_NO_DATA;
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return ERROR_BROKEN_PIPE;
  if (err == EMSGSIZE) return ERROR_INVALID_PARAMETER;
  return ErrorFromErrno(err);
}

DWORD PipeConnection::Write(const void* data, std::size_t size, Flow flow) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  int flags = MSG_NOSIGNAL | (flow == Flow::NoWait ? MSG_DONTWAIT : 0);
  for (;;) {
    if (::send(fd_, data, size, flags) >= 0) return ERROR_SUCCESS;
    if (errno == EINTR) continue;
    return SendError(errno);
  }
}

DWORD PipeConnection::Read(void* buffer, std::size_t capacity, std::size_t* received, Flow flow) {
  *received = 0;
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  int flags = MSG_TRUNC | (flow == Flow::NoWait ? MSG_DONTWAIT : 0);
  for (;;) {
    sockaddr_un from;
    iovec iov{buffer, capacity};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &m, flags);
    if (n >= 0) {
      // Shutdown does not empty the queue; a read racing with it must still end, not return stale data.
      if (IsShutDown()) return ERROR_OPERATION_ABORTED;
      if (!IsMessage(n, m.msg_namelen)) return ERROR_BROKEN_PIPE;
      *received = std::min(static_cast<std::size_t>(n), capacity);
      return static_cast<std::size_t>(n) > capacity ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    if (errno == EINTR) continue;
    if (IsShutDown()) return ERROR_OPERATION_ABORTED;
    if (errno == EAGAIN) return ERROR_NO_DATA;
    if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE) return ERROR_BROKEN_PIPE;
    return ErrorFromErrno(errno);
  }
}

DWORD PipeConnection::ReadMany(std::span<PipeMessage> slots, std::size_t* count, Flow flow) {
  *count = 0;
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  if (slots.empty()) return ERROR_SUCCESS;
  std::size_t n = std::min(slots.size(), kBatch);
  mmsghdr headers[kBatch];
  iovec iovs[kBatch];
  sockaddr_un names[kBatch];
  int flags = MSG_TRUNC | (flow == Flow::NoWait ? MSG_DONTWAIT : MSG_WAITFORONE);
  for (;;) {
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = iovec{slots[i].data, slots[i].capacity};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &names[i];
      headers[i].msg_hdr.msg_namelen = sizeof names[i];
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(fd_, headers, static_cast<unsigned>(n), flags, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (IsShutDown()) return ERROR_OPERATION_ABORTED;
      if (errno == EAGAIN) return ERROR_NO_DATA;
      if (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE) return ERROR_BROKEN_PIPE;
      return ErrorFromErrno(errno);
    }
    if (IsShutDown()) return ERROR_OPERATION_ABORTED;
    std::size_t k = 0;
    for (; k < static_cast<std::size_t>(got); ++k) {
      const mmsghdr& h = headers[k];
      // The end of the stream stays pending in the socket: the next call reports it.
      if (!IsMessage(static_cast<ssize_t>(h.msg_len), h.msg_hdr.msg_namelen)) break;
      slots[k].size = std::min<std::size_t>(h.msg_len, slots[k].capacity);
      slots[k].truncated = h.msg_len > slots[k].capacity;
    }
    *count = k;
    return k == 0 ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
  }
}

DWORD PipeConnection::WriteMany(std::span<const PipeData> messages, std::size_t* sent, Flow flow) {
  *sent = 0;
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  int flags = MSG_NOSIGNAL | (flow == Flow::NoWait ? MSG_DONTWAIT : 0);
  mmsghdr headers[kBatch];
  iovec iovs[kBatch];
  while (*sent < messages.size()) {
    std::size_t n = std::min(messages.size() - *sent, kBatch);
    for (std::size_t i = 0; i < n; ++i) {
      const PipeData& d = messages[*sent + i];
      iovs[i] = iovec{const_cast<void*>(d.data), d.size};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &iovs[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int done = ::sendmmsg(fd_, headers, static_cast<unsigned>(n), flags);
    if (done < 0) {
      if (errno == EINTR) continue;
      return SendError(errno);
    }
    *sent += static_cast<std::size_t>(done);
  }
  return ERROR_SUCCESS;
}

}  // namespace kel::win
