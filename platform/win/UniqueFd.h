#pragma once
// An owned file descriptor of the system, for the code that works on files below the HANDLE layer (reading a
// library's header, the error log); closed when the owner goes. Move-only.
#include <unistd.h>

#include <utility>

namespace kel::win {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Detach()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(o.Detach());
    return *this;
  }
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Detach() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (int old = std::exchange(fd_, fd < 0 ? -1 : fd); old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace kel::win
