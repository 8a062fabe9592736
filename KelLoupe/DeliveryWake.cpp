#include "KelLoupe/DeliveryWake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "interfaces/KelLoupe.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"

namespace kel::loupe {

std::shared_ptr<DeliveryWake> DeliveryWake::Attach(HWND window) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::shared_ptr<DeliveryWake> wake(new DeliveryWake(fd, window));
  wake->thread_ = GetCurrentThreadId();
  wake->sourceId_ = kel::win::AttachQueueSource(fd, [wake] { wake->Serve(); });
  if (wake->sourceId_ < 0) return nullptr;
  return wake;
}

DeliveryWake::~DeliveryWake() { ::close(fd_); }

void DeliveryWake::Signal() {
  if (pending_.exchange(true)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void DeliveryWake::Detach() {
  detached_.store(true);
  if (GetCurrentThreadId() == thread_) {
    if (sourceId_ >= 0) kel::win::DetachQueueSource(std::exchange(sourceId_, -1));
    return;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void DeliveryWake::Serve() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  if (detached_.load()) {
    if (sourceId_ >= 0) kel::win::DetachQueueSource(std::exchange(sourceId_, -1));
    return;
  }
  // Cleared after the read: a Signal from now on makes the descriptor readable again.
  pending_.store(false);
  if (serving_) return;  // the outer serve's handler signals again if it leaves items behind
  serving_ = true;
  // Keeps this object alive through a handler that ends the monitor.
  auto self = shared_from_this();
  SendMessageW(window_, WM_RECEIVE_LOGITEM, 0, 0);
  serving_ = false;
}

}  // namespace kel::loupe
