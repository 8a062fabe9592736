#pragma once
// One end of a local pipe connection: a SOCK_SEQPACKET socket, so every write is one message and every read
// returns one message whole. Errors are the original platform's numbers (ERROR_SUCCESS on success).
#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace kel::win {

// Whether a call may sleep. NoWait calls that find nothing to do fail with ERROR_NO_DATA.
enum class Flow { Block, NoWait };

// One slot of a batched read: the caller's buffer, and what arrived in it.
struct PipeMessage {
  void* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;      // bytes stored (at most capacity)
  bool truncated = false;    // the message was longer; the rest is gone
};

// One message of a batched write.
struct PipeData {
  const void* data = nullptr;
  std::size_t size = 0;
};

class PipeConnection {
 public:
  PipeConnection() = default;
  explicit PipeConnection(int fd) : fd_(fd) {}  // takes over a connected SOCK_SEQPACKET descriptor
  PipeConnection(PipeConnection&& o) noexcept;
  PipeConnection& operator=(PipeConnection&& o) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  // Connects to a listening pipe without waiting: ERROR_FILE_NOT_FOUND when there is no such pipe or nobody
  // listens, ERROR_PIPE_BUSY when the server has no free instance, or a name error (see ResolvePipePath).
  // On failure the result is closed and the last error is set.
  static PipeConnection Connect(std::u16string_view pipePath);

  bool IsOpen() const { return fd_ >= 0; }
  // Readable when a message (or the end) is waiting; for poll/epoll. Stays owned by this object.
  int Fd() const { return fd_; }

  // Sends one message (one system call). ERROR_BROKEN_PIPE when the reader has gone;
  // ERROR_OPERATION_ABORTED after Shutdown.
  DWORD Write(const void* data, std::size_t size, Flow flow = Flow::Block);

  // Receives exactly one message (one system call). *received is its size; a zero-length message succeeds
  // with 0. A message longer than capacity fails with ERROR_MORE_DATA after storing its first capacity bytes
  // (*received = capacity): unlike the original platform the rest is discarded, not kept for the next read,
  // which keeps the common case at one system call; every caller in the kit ends on that error anyway.
  // The writer's close fails with ERROR_BROKEN_PIPE, a local Shutdown with ERROR_OPERATION_ABORTED.
  DWORD Read(void* buffer, std::size_t capacity, std::size_t* received, Flow flow = Flow::Block);

  // Receives up to slots.size() messages with one system call: it sleeps (with Block) until the first
  // arrives, then takes those already waiting. *count tells how many slots were filled; a long message marks
  // its slot truncated instead of failing. The end of the stream is reported (ERROR_BROKEN_PIPE) only once
  // every message before it has been returned.
  DWORD ReadMany(std::span<PipeMessage> slots, std::size_t* count, Flow flow = Flow::Block);

  // Sends the messages in order, batching system calls; *sent counts those handed to the socket (all of them
  // on success; with NoWait, those that fitted before it would have blocked, then ERROR_NO_DATA).
  DWORD WriteMany(std::span<const PipeData> messages, std::size_t* sent, Flow flow = Flow::Block);

  // Ends the connection for both sides from any thread: calls sleeping in Read or Write on other threads
  // return at once (ERROR_OPERATION_ABORTED) and the peer sees the end of the stream. The descriptor stays
  // open until destruction, so a racing call never reaches a descriptor number that was reused.
  void Shutdown();
  bool IsShutDown() const { return shutDown_.load(std::memory_order_acquire); }

  // Closes now. Only for the owner when no other thread can be using the connection.
  void Close();

 private:
  DWORD EndOfStream() const;
  DWORD SendError(int err) const;

  int fd_ = -1;
  std::atomic<bool> shutDown_{false};
};

// Binds a socket address for a client end, so that its messages carry a sender address and the reader can
// tell a zero-length message from the end of the stream. Best effort: an unbound socket still works.
void BindAnonymousAddress(int fd);

}  // namespace kel::win
