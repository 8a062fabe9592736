/*
 * Turns the ending signals into something a poll loop can wait for, next to one other descriptor.
 */
#include "tools/cli/EndingSignals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kel::cli {

EndingSignals::EndingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before signalfd is of use: an unblocked signal would still take its default action
  // and end the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);
}

EndingSignals::~EndingSignals() {
  if (fd_ >= 0) ::close(fd_);
}

int EndingSignals::Wait(int otherFd, const timespec* wait, bool* otherReady) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {otherFd, POLLIN, 0}};
  int n = ::ppoll(fds, otherFd >= 0 ? 2 : 1, wait, nullptr);
  // With no second descriptor its revents stays 0, giving false.
  if (otherReady) *otherReady = n > 0 && (fds[1].revents & (POLLIN | POLLHUP));
  if (n <= 0 || !(fds[0].revents & POLLIN)) return 0;
  signalfd_siginfo info{};
  // A signal that cannot be read still ends the tool, as SIGTERM.
  return ::read(fd_, &info, sizeof info) == sizeof info ? static_cast<int>(info.ssi_signo) : SIGTERM;
}

}  // namespace kel::cli
