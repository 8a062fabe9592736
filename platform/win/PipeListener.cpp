/*
 * Binds a Unix sequenced-packet socket at the file a pipe name resolves to, and hands out one
 * connection per accepted client. Bind fills the descriptor, the path and the file's device and
 * inode numbers; Close later uses those numbers to recognise its own file, and moves carry all
 * four along. A negative descriptor marks a closed listener, on which Close does nothing and
 * Accept fails.
 */
#include "platform/win/PipeListener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/win/LastError.h"
#include "platform/win/PipeName.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies the terminating zero too, so the path must be shorter than sun_path; PipeFileName keeps
  // resolved paths within that.
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// True when a listener accepts connections at path (a full backlog counts as alive).
bool SomeoneListens(const sockaddr_un& a) {
  int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return true;  // cannot tell: be safe and leave the file alone
  int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // Saved at once, since close may overwrite errno.
  int err = errno;
  ::close(probe);
  return r == 0 || err == EAGAIN;
}

}  // namespace

PipeListener::PipeListener(PipeListener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {}

PipeListener& PipeListener::operator=(PipeListener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

PipeListener::~PipeListener() { Close(); }

void PipeListener::Close() {
  if (fd_ < 0) return;
  struct stat st{};
  // Another listener may have replaced the file, so both numbers must match before it goes.
  // Unlinking comes before closing: while this socket still listens, another Bind finds a live
  // owner and leaves the path alone.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

PipeListener PipeListener::Bind(std::u16string_view pipePath, int maxWaiting) {
  PipeListener l;
  if (DWORD e = ResolvePipePath(pipePath, true, &l.path_); e != ERROR_SUCCESS) {
    SetLastError(e);
    return {};
  }
  // Non-blocking so that several threads may wait in Accept and NoWait needs no extra call.
  l.fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.fd_ < 0) {
    FailWithErrno(errno);
    return {};
  }
  sockaddr_un a = AddressOf(l.path_);
  // At most three tries, attempts 0 to 2: a stale file is removed, or found gone, and bind runs
  // again.
  for (int attempt = 0;; ++attempt) {
    if (::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    if (errno != EADDRINUSE || attempt == 2) {
      FailWithErrno(errno);
      ::close(std::exchange(l.fd_, -1));
      return {};
    }
    struct stat st{};
    if (::lstat(l.path_.c_str(), &st) != 0) continue;  // gone meanwhile: try again
    if (!S_ISSOCK(st.st_mode) || SomeoneListens(a)) {
      SetLastError(ERROR_ACCESS_DENIED);
      ::close(std::exchange(l.fd_, -1));
      return {};
    }
    ::unlink(l.path_.c_str());  // left by an owner that has died
  }
  struct stat st{};
  if (::lstat(l.path_.c_str(), &st) == 0) {
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
  }
  // A request of 128 becomes backlog 127; zero or less becomes backlog 0, which still admits one
  // client.
  if (::listen(l.fd_, std::max(maxWaiting, 1) - 1) != 0) {
    FailWithErrno(errno);
    return {};  // l's destructor removes the file
  }
  return l;
}

DWORD PipeListener::SetMaxWaiting(int maxWaiting) {
  // The kernel admits one connection more than the backlog it is given.
  if (::listen(fd_, std::max(maxWaiting, 1) - 1) != 0) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

PipeConnection PipeListener::Accept(DWORD* error, Flow flow, int wakeFd) {
  *error = ERROR_SUCCESS;
  if (fd_ < 0) {
    *error = ERROR_INVALID_HANDLE;
    return {};
  }
  for (;;) {
    // Accepting comes before polling, so a client already queued is taken even if wakeFd is
    // readable.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return PipeConnection(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) {
      *error = ErrorFromErrno(errno);
      return {};
    }
    if (flow == Flow::NoWait) {
      *error = ERROR_NO_DATA;
      return {};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Another thread may take the client after this wakes; accept4 then reports EAGAIN and the
    // loop sleeps again.
    int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) {
      *error = ErrorFromErrno(errno);
      return {};
    }
    // wakeFd is not read here, so it stays readable for other waiting threads.
    if (wakeFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      *error = ERROR_OPERATION_ABORTED;
      return {};
    }
  }
}

}  // namespace kel::win
