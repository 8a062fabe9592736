#pragma once
// The serving side of a local pipe for servers that handle many clients (log sources): one bound socket,
// any number of accepted connections.
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/win/PipeConnection.h"
#include "platform/win/WinTypes.h"

namespace kel::win {

class PipeListener {
 public:
  PipeListener() = default;
  PipeListener(PipeListener&& o) noexcept;
  PipeListener& operator=(PipeListener&& o) noexcept;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener();  // Close()

  // Binds the pipe path, making the pipe directory when missing. A socket file left by a dead owner
  // (nobody accepts on it) is replaced; a live one, or a file that is not a socket, is refused with
  // ERROR_ACCESS_DENIED. maxWaiting (at least 1) clients may be connected and not yet accepted; the
  // next one gets ERROR_PIPE_BUSY. On failure the result is closed and the last error is set.
  // Checking for a live owner connects to it once: that owner sees a client that leaves at once.
  static PipeListener Bind(std::u16string_view pipePath, int maxWaiting = 128);

  bool IsOpen() const { return fd_ >= 0; }
  // Readable when a client waits to be accepted; for poll/epoll. Owned by this object.
  int Fd() const { return fd_; }
  const std::string& SocketPath() const { return path_; }

  // Accepts one client. With Block it sleeps until one arrives, or until wakeFd (when given) is readable,
  // which fails with ERROR_OPERATION_ABORTED. NoWait with nobody waiting fails with ERROR_NO_DATA.
  // On failure the result is closed and *error says why.
  PipeConnection Accept(DWORD* error, Flow flow = Flow::Block, int wakeFd = -1);

  // Changes how many clients may wait to be accepted (at least 1); takes effect for the next connect.
  DWORD SetMaxWaiting(int maxWaiting);

  // Removes the socket file (only if it is still the one this listener bound) and closes the socket.
  // Clients already accepted keep their connections.
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace kel::win
