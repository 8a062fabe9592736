#include "platform/win/internal/RemotePipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeConnection.h"
#include "platform/win/RelayFrame.h"
#include "platform/win/SshCommand.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"

extern char** environ;

namespace kel::win {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 64 * 1024;   // one receive from the session
constexpr std::size_t kStderrKept = 4096;        // of what ssh says, the newest part
constexpr std::size_t kProblemsKept = 32;        // pipe paths whose last failure is remembered
constexpr auto kGraceAfterClose = std::chrono::seconds(2);  // for ssh to end by itself once its input ends
constexpr auto kGraceAfterTerm = std::chrono::seconds(1);

// What ssh and the far side write goes into one-line messages: each line kept, joined with "; ". The bytes
// are handed on as they came; whoever shows them to a person makes them safe for a terminal, by the one rule
// every tool uses.
std::string JoinedLines(std::string_view raw) {
  std::string out;
  bool pendingBreak = false;
  for (char c : raw) {
    if (c == '\n' || c == '\r') {
      pendingBreak = !out.empty();
      continue;
    }
    if (pendingBreak) out += "; ";
    pendingBreak = false;
    out.push_back(c);
  }
  return out;
}

std::string HostText(std::u16string_view server) { return ToUtf8(server); }

// The last failure of each pipe path, for DescribePipeProblem.
class ProblemBook {
 public:
  static ProblemBook& Get() {
    static auto* book = new ProblemBook;  // never destroyed: opens may run during static destruction
    return *book;
  }
  void Note(std::u16string_view path, DWORD error, std::string text) {
    std::lock_guard lock(m_);
    Forget(path);
    if (text.empty()) return;
    if (entries_.size() >= kProblemsKept) entries_.pop_front();
    entries_.push_back({std::u16string(path), error, std::move(text)});
  }
  std::string Find(std::u16string_view path, DWORD error) {
    std::lock_guard lock(m_);
    for (const Entry& e : entries_) {
      if (e.path == path && e.error == error) return e.text;
    }
    return {};
  }

 private:
  struct Entry {
    std::u16string path;
    DWORD error;
    std::string text;
  };
  void Forget(std::u16string_view path) {
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  }
  std::mutex m_;
  std::deque<Entry> entries_;  // under m_, oldest first
};

// Waits for a child that was told to end, without holding up the caller: ssh gets kGraceAfterClose to
// finish by itself (its input has ended), then SIGTERM, then SIGKILL.
void ReapLater(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid || (r < 0 && errno == ECHILD)) return;
  std::thread([pid] {
    int st = 0;
    auto deadline = Clock::now() + kGraceAfterClose;
    bool termSent = false;
    for (;;) {
      pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) return;
      if (Clock::now() >= deadline) {
        if (termSent) break;
        ::kill(pid, SIGTERM);
        termSent = true;
        deadline = Clock::now() + kGraceAfterTerm;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The ssh process of one remote pipe: our end of its standard input and output (one stream socket), and
// the read end of its standard error.
class SshSession {
 public:
  SshSession() = default;
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;
  ~SshSession() {
    if (socket_ >= 0) {
      ::shutdown(socket_, SHUT_RDWR);
      ::close(socket_);
    }
    if (stderr_ >= 0) ::close(stderr_);
    if (pid_ > 0) ReapLater(pid_);
  }

  // Runs argv directly (no shell), in a process group of its own so that a Ctrl-C meant for the caller
  // does not cut the session under it. ERROR_SUCCESS, or ERROR_BAD_NETPATH with *why.
  DWORD Start(const std::vector<std::string>& argv, std::string* why) {
    int pair[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return ErrorFromErrno(errno);
    if (::pipe2(err, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(pair[0]);
      ::close(pair[1]);
      return ErrorFromErrno(e);
    }
    socket_ = pair[0];
    stderr_ = err[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pair[1]);
    ::close(err[1]);
    if (rc != 0) {
      *why = "cannot run " + argv[0] + ": " + std::strerror(rc);
      return ERROR_BAD_NETPATH;
    }
    pid_ = pid;
    return ERROR_SUCCESS;
  }

  int Socket() const { return socket_; }
  int ErrorPipe() const { return stderr_; }

  // Keeps the newest kStderrKept bytes of what ssh said.
  void KeepErrorText(const char* data, std::size_t n) {
    errorText_.append(data, n);
    if (errorText_.size() > kStderrKept) errorText_.erase(0, errorText_.size() - kStderrKept);
  }

  // What ssh said and how it ended, once it has ended or within a short wait (it closes its output as it
  // exits, so the wait is only for the exit status after that).
  std::string Farewell() {
    char buffer[1024];
    auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      pollfd p{stderr_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n <= 0) break;
      KeepErrorText(buffer, static_cast<std::size_t>(n));
    }
    std::string said = JoinedLines(errorText_);
    if (!said.empty()) return said;
    int status = 0;
    pid_t r = -1;
    while (Clock::now() < deadline && (r = ::waitpid(pid_, &status, WNOHANG)) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r != pid_) return "it ended without a word";
    pid_ = -1;
    if (WIFSIGNALED(status)) return "it was ended by signal " + std::to_string(WTERMSIG(status));
    return "it exited with status " + std::to_string(WEXITSTATUS(status)) + " without a word";
  }

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
  int stderr_ = -1;
  std::string errorText_;
};

// The caller's handle on a remote pipe. The session never changes and lives as long as the object, so a
// close only shuts the socket down; reads and writes each have their own lock, which a close never takes.
class RemotePipeEnd final : public IoObject {
 public:
  RemotePipeEnd(std::unique_ptr<SshSession> session, FrameParser parser, DWORD access, std::u16string pipePath,
                std::string host)
      : session_(std::move(session)), parser_(std::move(parser)), access_(access), pipePath_(std::move(pipePath)),
        host_(std::move(host)) {}

  BOOL Read(void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(access_ & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(readMutex_);
    std::string_view body;
    if (DWORD e = NextMessage(&body, Flow::Block); e != ERROR_SUCCESS) return Fail(e);
    std::size_t n = std::min<std::size_t>(body.size(), size);
    if (n) std::memcpy(buffer, body.data(), n);
    *done = static_cast<DWORD>(n);
    if (body.size() > size) return Fail(ERROR_MORE_DATA);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  // As PipeConnection::ReadMany: sleeps for the first message, then takes those the session has already
  // delivered. An error met after the first is kept for the next call, so no message before it is lost.
  BOOL ReadMany(std::span<PipeMessage> slots, std::size_t* count) {
    *count = 0;
    if (!(access_ & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    std::lock_guard lock(readMutex_);
    for (PipeMessage& slot : slots) {
      std::string_view body;
      DWORD e = NextMessage(&body, *count == 0 ? Flow::Block : Flow::NoWait);
      if (e != ERROR_SUCCESS) {
        if (*count == 0) return Fail(e);
        if (e != ERROR_NO_DATA) deferred_ = e;
        break;
      }
      slot.size = std::min(body.size(), slot.capacity);
      slot.truncated = body.size() > slot.capacity;
      if (slot.size) std::memcpy(slot.data, body.data(), slot.size);
      ++*count;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  BOOL Write(const void* data, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(access_ & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    if (size > kMaxRelayMessage) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(writeMutex_);
    std::string frame;
    AppendFrame(&frame, FrameKind::Message, std::string_view(static_cast<const char*>(data), size));
    std::size_t sent = 0;
    while (sent < frame.size()) {
      if (shutDown_.load(std::memory_order_acquire)) return Fail(ERROR_OPERATION_ABORTED);
      ssize_t n = ::send(session_->Socket(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (shutDown_.load(std::memory_order_acquire)) return Fail(ERROR_OPERATION_ABORTED);
        return Fail(errno == EPIPE || errno == ECONNRESET ? ERROR_BROKEN_PIPE : ErrorFromErrno(errno));
      }
      sent += static_cast<std::size_t>(n);
    }
    *done = size;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  void OnHandleClosed() override {
    if (!shutDown_.exchange(true, std::memory_order_acq_rel)) ::shutdown(session_->Socket(), SHUT_RDWR);
  }

 private:
  // Under readMutex_: the next message (its body valid until the next call), or why there is none;
  // ERROR_NO_DATA with NoWait when no whole message has arrived yet.
  DWORD NextMessage(std::string_view* body, Flow flow) {
    for (;;) {
      if (shutDown_.load(std::memory_order_acquire)) return ERROR_OPERATION_ABORTED;
      if (deferred_ != ERROR_SUCCESS) return std::exchange(deferred_, ERROR_SUCCESS);
      if (end_ != ERROR_SUCCESS) return end_;
      FrameKind kind{};
      FrameParser::Status s = parser_.Next(&kind, body);
      if (s == FrameParser::Status::Frame && kind == FrameKind::Message) return ERROR_SUCCESS;
      if (s == FrameParser::Status::Frame && kind == FrameKind::Error) {
        // The relay's pipe ended or failed; the relay has ended, and the stream with it.
        end_ = ERROR_BROKEN_PIPE;
        DWORD error = ERROR_BROKEN_PIPE;
        std::string text;
        ParseErrorBody(*body, &error, &text);
        return error == ERROR_SUCCESS ? ERROR_BROKEN_PIPE : error;
      }
      if (s != FrameParser::Status::NeedMore) {
        // Not a relay's frame: nothing after it can be trusted, and the source did not end the stream.
        return end_ = ERROR_INVALID_DATA;
      }
      if (flow == Flow::NoWait) return ERROR_NO_DATA;
      if (chunk_.empty()) chunk_.resize(kChunkBytes);
      ssize_t n = ::recv(session_->Socket(), chunk_.data(), chunk_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (shutDown_.load(std::memory_order_acquire)) return ERROR_OPERATION_ABORTED;
      if (n <= 0) {
        // The session ended without the relay's clean end: the connection was lost, whatever the source does.
        ProblemBook::Get().Note(pipePath_, ERROR_BAD_NETPATH, "ssh " + host_ + ": " + session_->Farewell());
        return end_ = ERROR_BAD_NETPATH;
      }
      parser_.Feed(chunk_.data(), static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<SshSession> session_;
  std::atomic<bool> shutDown_{false};
  std::mutex readMutex_;
  FrameParser parser_;        // under readMutex_
  std::vector<char> chunk_;   // under readMutex_
  DWORD end_ = ERROR_SUCCESS;  // under readMutex_: once the stream is over, what every read returns
  DWORD deferred_ = ERROR_SUCCESS;  // under readMutex_: an error met while a batch was being taken
  std::mutex writeMutex_;     // one frame at a time on the session
  DWORD access_;
  const std::u16string pipePath_;  // for the ProblemBook, when the session is lost
  const std::string host_;
};

// Waits for the relay's first frame. ERROR_SUCCESS with the greeting read (what followed it stays in
// parser), else the error with *why.
DWORD AwaitGreeting(SshSession& session, FrameParser* parser, const std::string& host, std::string* why) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kRemoteOpenTimeoutMs);
  std::vector<char> buffer(kChunkBytes);
  bool stderrOpen = true;
  for (;;) {
    FrameKind kind{};
    std::string_view body;
    FrameParser::Status s = parser->Next(&kind, &body);
    if (s == FrameParser::Status::Frame && kind == FrameKind::Ready && body == kRelayGreeting) return ERROR_SUCCESS;
    if (s == FrameParser::Status::Frame && kind == FrameKind::Error) {
      DWORD error = ERROR_BAD_NETPATH;
      if (!ParseErrorBody(body, &error, why) || error == ERROR_SUCCESS) error = ERROR_BAD_NETPATH;
      *why = JoinedLines(*why);
      if (!why->empty()) *why = "on " + host + ": " + *why;
      return error;
    }
    if (s != FrameParser::Status::NeedMore) {
      *why = "ssh " + host + " reached something other than kel-pipe-relay (is the kit installed there? "
             "KEL_REMOTE_RELAY names the relay's command)";
      return ERROR_BAD_NETPATH;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *why = "ssh " + host + " did not answer within " + std::to_string(kRemoteOpenTimeoutMs / 1000) + " s";
      return ERROR_BAD_NETPATH;
    }
    pollfd fds[2] = {{session.Socket(), POLLIN, 0}, {stderrOpen ? session.ErrorPipe() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return ErrorFromErrno(errno);
    if (ready <= 0) continue;
    if (fds[1].revents) {
      ssize_t n = ::read(session.ErrorPipe(), buffer.data(), buffer.size());
      if (n > 0) session.KeepErrorText(buffer.data(), static_cast<std::size_t>(n));
      else stderrOpen = false;
    }
    if (fds[0].revents) {
      ssize_t n = ::recv(session.Socket(), buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *why = "ssh " + host + ": " + session.Farewell();
        return ERROR_BAD_NETPATH;
      }
      parser->Feed(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

BOOL ReadRemotePipeMessages(KernelObject* object, std::span<PipeMessage> slots, std::size_t* count) {
  *count = 0;
  auto* end = dynamic_cast<RemotePipeEnd*>(object);
  if (!end) return Fail(ERROR_INVALID_HANDLE);
  return end->ReadMany(slots, count);
}

Ref<IoObject> ConnectRemotePipe(std::u16string_view pipePath, std::u16string_view server, std::u16string_view name,
                                DWORD access, DWORD* error) {
  std::string host = HostText(server);
  std::string why;
  std::vector<std::string> argv;
  *error = BuildSshCommand(host, ToUtf8(name), &argv, &why);
  auto session = std::make_unique<SshSession>();
  FrameParser parser;
  if (*error == ERROR_SUCCESS) *error = session->Start(argv, &why);
  if (*error == ERROR_SUCCESS) *error = AwaitGreeting(*session, &parser, host, &why);
  ProblemBook::Get().Note(pipePath, *error, std::move(why));
  if (*error != ERROR_SUCCESS) return {};
  return MakeRef<RemotePipeEnd>(std::move(session), std::move(parser), access, std::u16string(pipePath), host);
}

std::string RemotePipeProblem(std::u16string_view pipePath, DWORD error) {
  return ProblemBook::Get().Find(pipePath, error);
}

}  // namespace kel::win
