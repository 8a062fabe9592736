#include "platform/win/NamedPipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win/File.h"
#include "platform/win/Handle.h"
#include "platform/win/internal/IoObject.h"
#include "platform/win/internal/RemotePipe.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeConnection.h"
#include "platform/win/PipeListener.h"
#include "platform/win/PipeName.h"
#include "platform/win/TimeSetting.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

BOOL Finish(DWORD error) {
  if (error == ERROR_SUCCESS) return TRUE;
  return Fail(error);
}

DWORD Clamp(std::size_t n) { return static_cast<DWORD>(n); }

std::atomic<DWORD> gReplyTimeoutMs{0};  // 0: what the environment says, else kPipeReplyTimeoutMs

// Ends an exchange on a remote pipe end that has not finished by the deadline, as a close from another
// thread would: the pending write or read fails at once. No thread is started for an exchange without a
// deadline.
class ExchangeWatch {
 public:
  ExchangeWatch(IoObject* end, std::chrono::steady_clock::time_point deadline) {
    if (deadline == std::chrono::steady_clock::time_point::max()) return;
    thread_ = std::thread([this, end, deadline] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_until(lock, deadline, [this] { return done_; })) {
        expired_ = true;
        end->OnHandleClosed();
      }
    });
  }
  ~ExchangeWatch() { Finish(); }
  ExchangeWatch(const ExchangeWatch&) = delete;
  ExchangeWatch& operator=(const ExchangeWatch&) = delete;

  // Whether the deadline ended the exchange.
  bool Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      finished_.notify_one();
      thread_.join();
    }
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;     // under mutex_
  bool expired_ = false;  // under mutex_ until the thread is joined
  std::thread thread_;
};

// A client's end. The connection never changes, and the object (with its descriptor) lives as long as any
// call holds a reference, so CloseHandle only shuts the socket down.
class PipeClientEnd final : public IoObject {
 public:
  PipeClientEnd(PipeConnection c, DWORD access) : conn_(std::move(c)), access_(access) {}

  BOOL Read(void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(access_ & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    std::size_t n = 0;
    DWORD e = conn_.Read(buffer, size, &n);
    *done = Clamp(n);
    return Finish(e);
  }
  BOOL Write(const void* data, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(access_ & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
    DWORD e = conn_.Write(data, size);
    if (e == ERROR_SUCCESS) *done = size;
    return Finish(e);
  }
  BOOL ReadMany(std::span<PipeMessage> slots, std::size_t* count, Flow flow) {
    *count = 0;
    if (!(access_ & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
    return Finish(conn_.ReadMany(slots, count, flow));
  }
  int Descriptor() const override { return conn_.Fd(); }
  void OnHandleClosed() override { conn_.Shutdown(); }

  // CallNamedPipeW's request and reply, bounded by waiting for readiness rather than by a watch thread: a
  // message socket is readable only once a whole message (or the end) is there. *replied as Read sets it.
  DWORD Exchange(const void* request, DWORD requestSize, void* reply, DWORD replySize, DWORD* replied,
                 std::chrono::steady_clock::time_point deadline) {
    *replied = 0;
    DWORD e;
    while ((e = conn_.Write(request, requestSize, Flow::NoWait)) == ERROR_NO_DATA) {
      if (!AwaitReady(POLLOUT, deadline)) return ERROR_SEM_TIMEOUT;
    }
    if (e != ERROR_SUCCESS) return e;
    std::size_t n = 0;
    while ((e = conn_.Read(reply, replySize, &n, Flow::NoWait)) == ERROR_NO_DATA) {
      if (!AwaitReady(POLLIN, deadline)) return ERROR_SEM_TIMEOUT;
    }
    *replied = Clamp(n);
    return e;
  }

 private:
  // False once the deadline has passed; a failed poll counts as ready, so the next call says what is wrong.
  bool AwaitReady(short events, std::chrono::steady_clock::time_point deadline) const {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      int wait = -1;
      if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        wait = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
      }
      pollfd p{conn_.Fd(), events, 0};
      int r = ::poll(&p, 1, wait);
      if (r > 0 || (r < 0 && errno != EINTR)) return true;
    }
  }

  PipeConnection conn_;
  DWORD access_;
};

// What the instances of one name in this process share: the socket, and the count that decides how many
// clients the socket admits. A free instance is one without a client; the listener admits exactly as many
// waiting clients as there are free instances. The kernel always admits at least one, so when no instance
// is free our own "plug" connection takes that place and everyone else gets ERROR_PIPE_BUSY.
class PipeShared {
 public:
  PipeShared(std::string path, PipeListener listener, DWORD maxInstances, DWORD openMode)
      : path_(std::move(path)), listener_(std::move(listener)), maxInstances_(maxInstances), openMode_(openMode) {}

  std::mutex& Mutex() { return m_; }
  PipeListener& Listener() { return listener_; }
  const std::string& Path() const { return path_; }
  DWORD OpenMode() const { return openMode_; }
  bool Full() const { return maxInstances_ != PIPE_UNLIMITED_INSTANCES && instances_ >= maxInstances_; }

  // Each of these runs under Mutex().
  void AddInstance() { ++instances_; Adjust(); }
  void RemoveInstance(bool wasConnected) {
    --instances_;
    if (wasConnected) --connected_;
    if (instances_ > 0) Adjust();
  }
  void InstanceConnected() { ++connected_; Adjust(); }
  void InstanceDisconnected() { --connected_; Adjust(); }
  unsigned Instances() const { return instances_; }

 private:
  void Adjust() {
    unsigned free = instances_ - connected_;
    if (free > 0) {
      RemovePlug();
      listener_.SetMaxWaiting(static_cast<int>(free));
      return;
    }
    listener_.SetMaxWaiting(1);
    // Right after the accept that took the last free instance, another client may have slipped into the
    // place the plug is meant for: it is beyond the instance count, so it is dropped (it sees the end of the
    // stream) and the plug tries again.
    for (int attempt = 0; !plug_.IsOpen() && attempt < 16; ++attempt) {
      plug_ = ConnectPlug();
      if (plug_.IsOpen()) break;
      DWORD e;
      PipeConnection extra = listener_.Accept(&e, Flow::NoWait);
    }
  }

  PipeConnection ConnectPlug() {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {};
    PipeConnection c(fd);
    BindAnonymousAddress(fd);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    socklen_t len = sizeof plugAddress_;
    plugAddressLength_ = ::getsockname(fd, reinterpret_cast<sockaddr*>(&plugAddress_), &len) == 0 ? len : 0;
    return c;
  }

  void RemovePlug() {
    if (!plug_.IsOpen()) return;
    // With no instance free nobody else can be waiting, so the plug is the first in line. Anything else
    // found ahead of it had no instance to go to and is dropped.
    for (int attempt = 0; attempt < 16; ++attempt) {
      DWORD e;
      PipeConnection c = listener_.Accept(&e, Flow::NoWait);
      if (!c.IsOpen()) break;
      sockaddr_un peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(c.Fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0 && len == plugAddressLength_ &&
          std::memcmp(&peer, &plugAddress_, len) == 0)
        break;
    }
    plug_.Close();
  }

  std::mutex m_;
  std::string path_;
  PipeListener listener_;
  DWORD maxInstances_;
  DWORD openMode_;
  unsigned instances_ = 0;
  unsigned connected_ = 0;
  PipeConnection plug_;
  sockaddr_un plugAddress_{};
  socklen_t plugAddressLength_ = 0;
};

// Socket path -> the instances of that name in this process.
class PipeRegistry {
 public:
  static PipeRegistry& Get() {
    static auto* r = new PipeRegistry;  // never destroyed: handles may be closed from static destructors
    return *r;
  }

  // An instance of the name, with its share of the socket; null with the error.
  std::shared_ptr<PipeShared> AddInstance(std::u16string_view name, DWORD openMode, DWORD maxInstances,
                                          DWORD* error) {
    std::string path;
    if (*error = ResolvePipePath(name, true, &path); *error != ERROR_SUCCESS) return nullptr;
    std::lock_guard lock(m_);
    if (auto it = pipes_.find(path); it != pipes_.end()) {
      if (auto shared = it->second.lock()) {
        std::lock_guard sl(shared->Mutex());
        if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE || (shared->OpenMode() & 3) != (openMode & 3)) {
          *error = ERROR_ACCESS_DENIED;
          return nullptr;
        }
        if (shared->Full()) {
          *error = ERROR_PIPE_BUSY;
          return nullptr;
        }
        shared->AddInstance();
        return shared;
      }
    }
    PipeListener l = PipeListener::Bind(name, 1);
    if (!l.IsOpen()) {
      *error = GetLastError();
      return nullptr;
    }
    auto shared = std::make_shared<PipeShared>(path, std::move(l), maxInstances, openMode);
    {
      std::lock_guard sl(shared->Mutex());
      shared->AddInstance();
    }
    pipes_[path] = shared;
    return shared;
  }

  std::mutex& Mutex() { return m_; }

  // Under Mutex(), with the last instance of the name gone.
  void EraseLocked(const std::string& path, const PipeShared* shared) {
    auto it = pipes_.find(path);
    if (it == pipes_.end()) return;
    auto live = it->second.lock();
    if (!live || live.get() == shared) pipes_.erase(it);
  }

 private:
  std::mutex m_;
  std::map<std::string, std::weak_ptr<PipeShared>> pipes_;
};

// One server instance. Its connection changes (Connect, Disconnect) while other threads may read or write,
// so calls take a counted reference to the current connection and the descriptor closes only after the last.
class PipeServerInstance final : public IoObject {
 public:
  PipeServerInstance(std::shared_ptr<PipeShared> shared, DWORD openMode)
      : shared_(std::move(shared)), openMode_(openMode), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PipeServerInstance() override {
    if (wake_ >= 0) ::close(wake_);
  }

  BOOL Read(void* buffer, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(openMode_ & PIPE_ACCESS_INBOUND)) return Fail(ERROR_ACCESS_DENIED);
    auto c = Current();
    if (!c) return Fail(ERROR_PIPE_NOT_CONNECTED);
    std::size_t n = 0;
    DWORD e = c->Read(buffer, size, &n);
    *done = Clamp(n);
    return Finish(e);
  }
  BOOL Write(const void* data, DWORD size, DWORD* done) override {
    *done = 0;
    if (!(openMode_ & PIPE_ACCESS_OUTBOUND)) return Fail(ERROR_ACCESS_DENIED);
    auto c = Current();
    if (!c) return Fail(ERROR_PIPE_NOT_CONNECTED);
    DWORD e = c->Write(data, size);
    if (e == ERROR_SUCCESS) *done = size;
    return Finish(e);
  }
  int Descriptor() const override {
    auto c = Current();
    return c ? c->Fd() : -1;
  }

  DWORD Connect() {
    std::unique_lock lock(shared_->Mutex());
    for (;;) {
      if (closed_) return ERROR_OPERATION_ABORTED;
      if (Current()) return ERROR_PIPE_CONNECTED;
      DWORD e;
      PipeConnection c = shared_->Listener().Accept(&e, Flow::NoWait);
      if (c.IsOpen()) {
        SetCurrent(std::make_shared<PipeConnection>(std::move(c)));
        shared_->InstanceConnected();
        return ERROR_SUCCESS;
      }
      if (e != ERROR_NO_DATA) return e;
      // Wait unlocked: other instances accept, connect and close meanwhile. Whoever wins the next client
      // is decided by the accept under the lock.
      int listenFd = shared_->Listener().Fd();
      lock.unlock();
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, -1);
      lock.lock();
    }
  }

  DWORD Disconnect() {
    std::lock_guard lock(shared_->Mutex());
    auto c = Current();
    if (!c) return ERROR_SUCCESS;
    c->Shutdown();
    SetCurrent(nullptr);
    shared_->InstanceDisconnected();
    return ERROR_SUCCESS;
  }

  void OnHandleClosed() override {
    // Registry first, then the name's lock, as in CreateNamedPipeW: the last instance must leave the
    // registry before anyone can add to it again.
    auto& registry = PipeRegistry::Get();
    std::lock_guard rl(registry.Mutex());
    std::lock_guard lock(shared_->Mutex());
    closed_ = true;
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    auto c = Current();
    if (c) c->Shutdown();
    SetCurrent(nullptr);
    shared_->RemoveInstance(c != nullptr);
    if (shared_->Instances() == 0) {
      // The last instance takes the name with it: clients now get ERROR_FILE_NOT_FOUND.
      registry.EraseLocked(shared_->Path(), shared_.get());
      shared_->Listener().Close();
    }
  }

 private:
  std::shared_ptr<PipeConnection> Current() const {
    std::lock_guard lock(connMutex_);
    return conn_;
  }
  void SetCurrent(std::shared_ptr<PipeConnection> c) {
    std::lock_guard lock(connMutex_);
    conn_ = std::move(c);
  }

  std::shared_ptr<PipeShared> shared_;
  DWORD openMode_;
  int wake_;
  bool closed_ = false;  // under the shared mutex
  mutable std::mutex connMutex_;
  std::shared_ptr<PipeConnection> conn_;
};

// A client end of the pipe: a socket of this machine, or a session with the relay on the pipe's server.
// Null with the last error set.
Ref<IoObject> ConnectClient(std::u16string_view path, DWORD access) {
  std::u16string_view server, name;
  if (SplitPipePath(path, &server, &name) == ERROR_SUCCESS && !IsLocalServer(server)) {
    DWORD error = ERROR_SUCCESS;
    Ref<IoObject> remote = ConnectRemotePipe(path, server, name, access, &error);
    if (!remote) SetLastError(error);
    return remote;
  }
  PipeConnection c = PipeConnection::Connect(path);
  if (!c.IsOpen()) return {};
  return MakeRef<PipeClientEnd>(std::move(c), access);
}

}  // namespace

void SetPipeReplyTimeoutMs(DWORD ms) { gReplyTimeoutMs.store(ms, std::memory_order_relaxed); }
DWORD PipeReplyTimeoutMs() {
  DWORD chosen = gReplyTimeoutMs.load(std::memory_order_relaxed);
  return chosen ? chosen : MillisecondsSetting("KEL_PIPE_REPLY_TIMEOUT_MS", kPipeReplyTimeoutMs);
}

HANDLE OpenPipeClient(std::u16string_view path, DWORD access) {
  Ref<IoObject> end = ConnectClient(path, access);
  if (!end) return INVALID_HANDLE_VALUE;
  HANDLE h = InsertHandle(std::move(end));
  return h ? h : INVALID_HANDLE_VALUE;
}

BOOL ReadPipeMessages(HANDLE pipe, std::span<PipeMessage> slots, std::size_t* count, Flow flow) {
  *count = 0;
  Ref<KernelObject> o = LookupHandle(pipe);
  if (!o) return FALSE;
  auto* client = dynamic_cast<PipeClientEnd*>(o.get());
  if (!client) return flow == Flow::Block ? ReadRemotePipeMessages(o.get(), slots, count) : Fail(ERROR_NOT_SUPPORTED);
  return client->ReadMany(slots, count, flow);
}

BOOL ShutdownPipe(HANDLE pipe) {
  Ref<KernelObject> o = LookupHandle(pipe);
  if (!o) return FALSE;
  auto* client = dynamic_cast<PipeClientEnd*>(o.get());
  if (!client) return Fail(ERROR_INVALID_HANDLE);
  client->OnHandleClosed();
  return TRUE;
}

int PipeDescriptor(HANDLE pipe) {
  Ref<KernelObject> o = LookupHandle(pipe);
  if (auto* client = dynamic_cast<PipeClientEnd*>(o.get())) return client->Descriptor();
  if (auto* server = dynamic_cast<PipeServerInstance*>(o.get())) return server->Descriptor();
  return -1;
}

}  // namespace kel::win

using kel::win::Fail;

HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES securityAttributes) {
  if (!name || (openMode & PIPE_ACCESS_DUPLEX) == 0 || (pipeMode & PIPE_NOWAIT) || maxInstances == 0 ||
      maxInstances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  auto shared = kel::win::PipeRegistry::Get().AddInstance(name, openMode, maxInstances, &error);
  if (!shared) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = kel::win::InsertHandle(kel::win::MakeRef<kel::win::PipeServerInstance>(shared, openMode));
  if (!h) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER);
  auto instance = kel::win::LookupHandleAs<kel::win::PipeServerInstance>(pipe);
  if (!instance) return FALSE;
  return kel::win::Finish(instance->Connect());
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto instance = kel::win::LookupHandleAs<kel::win::PipeServerInstance>(pipe);
  if (!instance) return FALSE;
  return kel::win::Finish(instance->Disconnect());
}

BOOL CallNamedPipeW(LPCWSTR name, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize, LPDWORD bytesRead,
                    DWORD timeOut) {
  using Clock = std::chrono::steady_clock;
  if (bytesRead) *bytesRead = 0;
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::chrono::milliseconds wait{0};
  if (timeOut == NMPWAIT_USE_DEFAULT_WAIT) wait = std::chrono::milliseconds(50);
  else if (timeOut != NMPWAIT_NOWAIT) wait = std::chrono::milliseconds(timeOut);
  Clock::time_point deadline = timeOut == NMPWAIT_WAIT_FOREVER ? Clock::time_point::max() : Clock::now() + wait;

  kel::win::Ref<kel::win::IoObject> c;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    c = kel::win::ConnectClient(name, GENERIC_READ | GENERIC_WRITE);
    if (c) break;
    if (GetLastError() != ERROR_PIPE_BUSY || timeOut == NMPWAIT_NOWAIT || Clock::now() >= deadline) return FALSE;
    std::this_thread::sleep_for(pause);  // no event tells when an instance frees up
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
  DWORD bound = timeOut == NMPWAIT_NOWAIT || timeOut == NMPWAIT_USE_DEFAULT_WAIT ? kel::win::PipeReplyTimeoutMs()
                                                                                  : timeOut;
  Clock::time_point replyBy = Clock::time_point::max();
  if (bound != NMPWAIT_WAIT_FOREVER) replyBy = Clock::now() + std::chrono::milliseconds(bound);
  DWORD done = 0;
  BOOL ok = FALSE;
  if (auto* local = dynamic_cast<kel::win::PipeClientEnd*>(c.get())) {
    ok = kel::win::Finish(local->Exchange(inBuffer, inSize, outBuffer, outSize, &done, replyBy));
  } else {
    // A remote end's messages are framed in a stream, so its readiness does not mean a whole message; its
    // watch thread costs little beside the SSH session the call has started.
    kel::win::ExchangeWatch watch(c.get(), replyBy);
    ok = c->Write(inBuffer, inSize, &done) && c->Read(outBuffer, outSize, &done);
    if (watch.Finish() && !ok) ok = Fail(ERROR_SEM_TIMEOUT);
  }
  if (bytesRead) *bytesRead = done;
  return ok;
}
