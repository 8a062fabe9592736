#include "outside/LogSource/LogSource.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "interfaces/StatusItem.h"
#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Persist.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/Text.h"
#include "protocol/LogItemMessage.h"
#include "protocol/LoupePipeNames.h"

namespace kel::logsource {

namespace {

// A control client sends its request right after it connects; one that does not within this time is given up
// on. Clients wait for their request side by side, so an idle one holds only its own connection, up to
// kMaxWaitingControl of them; beyond that, connections wait in the pipe's backlog, and past the backlog a
// client is told ERROR_PIPE_BUSY.
constexpr auto kControlRequestWait = std::chrono::seconds(2);
constexpr std::size_t kMaxWaitingControl = 64;
// Readers that may wait to be accepted at once, when that many places are free.
constexpr std::size_t kMaxWaitingReaders = 128;

}  // namespace

LogSource::LogSource(LogSourceOptions options) : options_(std::move(options)) {
  if (options_.maxReaders < 1) options_.maxReaders = 1;
  if (!options_.warn) {
    options_.warn = [name = ToUtf8(options_.source)](const std::string& line) {
      std::fprintf(stderr, "log source %s: %s\n", name.c_str(), line.c_str());
    };
  }
  // A handler is in place from the start, so AnswerOne can call it without testing for one.
  handler_ = std::make_shared<const ControlHandler>([](LONG, std::string_view) {
    return ControlReply{E_NOTIMPL, "this source answers no control commands"};
  });
}

LogSource::~LogSource() { Stop(); }

HRESULT LogSource::Start() {
  if (started_) return E_UNEXPECTED;
  startProblem_.clear();
  auto refused = [this](HRESULT hr, std::string problem) {
    startProblem_ = problem.empty() ? DescribeHResult(hr) : std::move(problem);
    return hr;
  };
  HRESULT hr = loupe::BuildControlPipeName(u".", options_.source, &controlPipe_);
  if (FAILED(hr)) return refused(hr, "the name makes a control pipe name longer than 259 characters");
  dataPipe_ = loupe::BuildDataPipeName(u".", options_.source);
  // The control pipe first: whoever finds the data pipe (a monitor, `loupe-tail --wait-source --send`) may send
  // a command at once, and must not find the source without its control pipe.
  controlListener_ = win::PipeListener::Bind(controlPipe_);
  if (!controlListener_.IsOpen()) {
    DWORD error = GetLastError();
    return refused(HRESULT_FROM_WIN32(error), win::DescribePipeProblem(controlPipe_, error));
  }
  dataListener_ = win::PipeListener::Bind(dataPipe_);
  if (!dataListener_.IsOpen()) {
    DWORD error = GetLastError();
    controlListener_.Close();
    return refused(HRESULT_FROM_WIN32(error), win::DescribePipeProblem(dataPipe_, error));
  }
  loop_ = ServiceLoop::Acquire();
  if (!loop_) {
    Stop();
    return refused(E_OUTOFMEMORY, "no service thread for the pipes");
  }
  {
    std::lock_guard lock(publishLock_);
    holdUntil_ = std::chrono::steady_clock::now() + options_.holdForFirstReader;
  }
  HRESULT served = S_OK;
  loop_->Call([&] { served = Serve(); });
  if (FAILED(served)) {
    Stop();
    return refused(served, "");
  }
  started_ = true;
  return S_OK;
}

void LogSource::Stop(std::chrono::milliseconds drain) {
  if (loop_ && loop_->Inherited()) {
    LeaveToParent();
    return;
  }
  if (loop_) {
    loop_->Call([this] { Unserve(); });
  } else {
    Unserve();
  }
  std::vector<std::unique_ptr<ReaderChannel>> readers;
  {
    std::lock_guard lock(publishLock_);
    readers.swap(readers_);
    held_.clear();
  }
  if (!readers.empty()) {
    // Only the service thread writes to readers, so on that thread (another source's control handler
    // stopping this one) Stop cannot wait: the readers get what their sockets take at once.
    const auto deadline = std::chrono::steady_clock::now() + drain;
    loop_->Call([&] {
      for (auto& r : readers) r->RequestStop();
    });
    if (!loop_->OnLoopThread()) {
      std::unique_lock lock(finishedLock_);
      readerFinished_.wait_until(lock, deadline, [&] {
        return std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->Finished(); });
      });
    }
    loop_->Call([&] {
      for (auto& r : readers) undeliveredAtStop_.fetch_add(r->CutOff(), std::memory_order_relaxed);
    });
  }
  readers.clear();
  loop_.reset();
  started_ = false;
}

void LogSource::LeaveToParent() {
  // A forked child's copy of its parent's source: the socket files, the readers' connections and the epoll
  // set are the parent's too, so nothing is closed, removed or ended here; the child's copies are let go.
  new win::PipeListener(std::move(dataListener_));
  new win::PipeListener(std::move(controlListener_));
  new win::PipeConnection(std::move(plug_));
  new std::map<std::uint64_t, WaitingControl>(std::move(waitingControl_));
  {
    std::lock_guard lock(publishLock_);
    for (auto& r : readers_) static_cast<void>(r.release());
    readers_.clear();
  }
  serving_ = false;
  dataWatch_ = controlWatch_ = timerWatch_ = 0;
  controlTimer_ = -1;
  loop_.reset();
  started_ = false;
}

HRESULT LogSource::Serve() {
  controlTimer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (controlTimer_ < 0) return E_OUTOFMEMORY;
  controlWatch_ = loop_->Add(controlListener_.Fd(), EPOLLIN, [this](std::uint32_t) { AcceptControl(); });
  dataWatch_ = loop_->Add(dataListener_.Fd(), EPOLLIN, [this](std::uint32_t) { AcceptReader(); });
  timerWatch_ = loop_->Add(controlTimer_, EPOLLIN, [this](std::uint32_t) { ExpireControl(); });
  if (!controlWatch_ || !dataWatch_ || !timerWatch_) return E_OUTOFMEMORY;
  serving_ = true;
  AdmitReaders();
  return S_OK;
}

void LogSource::Unserve() {
  serving_ = false;
  auto forget = [this](std::uint64_t* watch, int fd) {
    if (*watch) loop_->Remove(*watch, fd);
    *watch = 0;
  };
  forget(&controlWatch_, controlListener_.Fd());
  forget(&dataWatch_, dataListener_.Fd());
  forget(&timerWatch_, controlTimer_);
  for (auto& [key, waiting] : waitingControl_) forget(&waiting.watch, waiting.connection.Fd());
  waitingControl_.clear();
  if (controlTimer_ >= 0) ::close(controlTimer_);
  controlTimer_ = -1;
  dataListener_.Close();
  controlListener_.Close();
  plug_.Close();
}

void LogSource::SetControlHandler(ControlHandler handler) {
  auto shared = std::make_shared<const ControlHandler>(std::move(handler));
  std::lock_guard lock(handlerLock_);
  // Only the pointer changes under the lock. A request being answered holds its own reference and
  // finishes with the handler it started with.
  handler_ = std::move(shared);
}

HRESULT LogSource::Publish(IKelLoupeLogItem* item) {
  BYTE buffer[loupe::kMaxMessageBytes];
  std::size_t size = 0;
  // The item is serialised into a buffer on the caller's stack before the publish lock is taken,
  // so a slow item does not hold up other publishers.
  HRESULT hr = loupe::WriteLogItemMessage(item, buffer, &size);
  if (FAILED(hr)) return hr;
  return Publish(std::span<const BYTE>(buffer, size));
}

HRESULT LogSource::Publish(std::span<const BYTE> message) {
  if (message.size() > loupe::kMaxMessageBytes) return KEL_E_LOGITEM_TOO_LARGE;
  std::lock_guard lock(publishLock_);
  if (readers_.empty()) {
    if (std::chrono::steady_clock::now() < holdUntil_) {
      if (held_.size() < kMaxHeldItems) held_.emplace_back(message.begin(), message.end());
    } else {
      held_.clear();
    }
    published_.fetch_add(1, std::memory_order_relaxed);
    return S_OK;
  }
  Message* m = Message::Make(message, static_cast<int>(readers_.size()));
  if (!m) return E_OUTOFMEMORY;
  for (auto& r : readers_) {
    switch (r->TryPush(m)) {
      case ReaderChannel::Push::Written:
      case ReaderChannel::Push::Queued:
        break;
      case ReaderChannel::Push::Full:
        m->Release();
        if (options_.overflow == Overflow::DropReader) {
          r->DropSlowReader();
          droppedReaders_.fetch_add(1, std::memory_order_relaxed);
        } else {
          r->CountSkipped();
          skippedItems_.fetch_add(1, std::memory_order_relaxed);
        }
        break;
      case ReaderChannel::Push::Ended:
        m->Release();
        break;
    }
  }
  published_.fetch_add(1, std::memory_order_relaxed);
  return S_OK;
}

std::size_t LogSource::ReaderCount() const {
  std::lock_guard lock(publishLock_);
  std::size_t n = 0;
  // Finished channels can linger in the list until they are reaped; leaving them out frees their
  // places at once.
  for (const auto& r : readers_) n += r->Finished() ? 0 : 1;
  return n;
}

LogSourceStats LogSource::Stats() const {
  LogSourceStats s;
  s.published = published_.load(std::memory_order_relaxed);
  s.droppedReaders = droppedReaders_.load(std::memory_order_relaxed);
  s.skippedItems = skippedItems_.load(std::memory_order_relaxed);
  s.refusedReaders = refusedReaders_.load(std::memory_order_relaxed);
  s.controlRequests = controlRequests_.load(std::memory_order_relaxed);
  s.undeliveredAtStop = undeliveredAtStop_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(publishLock_);
  for (const auto& r : readers_) s.written += r->Sent();
  return s;
}

void LogSource::Warn(const std::string& line) {
  try {
    options_.warn(line);
  } catch (...) {
    // A failing warning sink must not take the source down.
  }
}

std::vector<BYTE> LogSource::SkippedItemsMessage(std::uint64_t skipped) const {
  ComPtr<logitem::CoKelLoupeLogItem> item;
  // An empty vector stands for "no message could be made".
  if (FAILED(com::MakeObject(&item))) return {};
  if (FAILED(loupe::FillSkippedItemsStatus(item.get(), options_.source, skipped))) return {};
  return loupe::LogItemMessage(item.get());
}

void LogSource::ReapFinished() {
  std::vector<std::unique_ptr<ReaderChannel>> done;
  {
    std::lock_guard lock(publishLock_);
    for (auto it = readers_.begin(); it != readers_.end();) {
      if ((*it)->Finished()) {
        // Moving the pointer out first leaves erase an empty one to destroy, so no channel is torn
        // down under the lock.
        done.push_back(std::move(*it));
        it = readers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freeing happens outside the publish lock.
  done.clear();
}

void LogSource::AdmitReaders() {
  if (!serving_) return;
  AdmitOrPlug();
  // While plugged the listener stays readable (the plug waits there): it is not watched then.
  loop_->Watch(dataWatch_, dataListener_.Fd(), plug_.IsOpen() ? 0u : std::uint32_t{EPOLLIN});
}

void LogSource::AdmitOrPlug() {
  const std::size_t max = static_cast<std::size_t>(options_.maxReaders);
  const std::size_t used = ReaderCount();
  const std::size_t free = used >= max ? 0 : max - used;
  if (free > 0) {
    if (plug_.IsOpen()) {
      // Nobody can wait behind the plug: the first connection waiting is its own.
      DWORD error = 0;
      win::PipeConnection ours = dataListener_.Accept(&error, win::Flow::NoWait);
      plug_.Close();
    }
    dataListener_.SetMaxWaiting(static_cast<int>(std::min(free, kMaxWaitingReaders)));
    return;
  }
  if (plug_.IsOpen()) return;
  dataListener_.SetMaxWaiting(1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    plug_ = win::PipeConnection::Connect(dataPipe_);
    if (plug_.IsOpen()) {
      Warn("all " + std::to_string(max) + " reader places are taken: further readers are refused until one leaves");
      return;
    }
    // A reader took the one waiting place before the plug could: there is no place for it.
    DWORD error = 0;
    win::PipeConnection extra = dataListener_.Accept(&error, win::Flow::NoWait);
    if (extra.IsOpen()) RefuseReader();
  }
}

void LogSource::RefuseReader() {
  refusedReaders_.fetch_add(1, std::memory_order_relaxed);
  Warn("reader refused: " + std::to_string(options_.maxReaders) + " readers are connected already");
}

void LogSource::HandHeldItems(ReaderChannel& first) {
  // Under the publish lock, before anything published after them: the first reader gets them in order.
  if (std::chrono::steady_clock::now() < holdUntil_) {
    for (const std::vector<BYTE>& bytes : held_) {
      Message* m = Message::Make(bytes, 1);
      if (!m) break;
      const ReaderChannel::Push pushed = first.TryPush(m);
      if (pushed != ReaderChannel::Push::Written && pushed != ReaderChannel::Push::Queued) {
        m->Release();
        break;
      }
    }
  }
  held_.clear();
  holdUntil_ = {};
}

void LogSource::ReaderFinished() {
  { std::lock_guard lock(finishedLock_); }
  readerFinished_.notify_all();
  // Freed after the events being handled, one of which may be the reader's own; none is posted once Stop
  // has begun, so none outlives it.
  if (serving_) {
    loop_->Post([this] {
      ReapFinished();
      AdmitReaders();
    });
  }
}

void LogSource::AcceptReader() {
  // The waiting places shrink first to what they are after this accept, so nobody slips in meanwhile.
  const std::size_t used = ReaderCount();
  const std::size_t max = static_cast<std::size_t>(options_.maxReaders);
  if (used + 2 <= max) dataListener_.SetMaxWaiting(static_cast<int>(std::min(max - used - 1, kMaxWaitingReaders)));
  DWORD error = 0;
  win::PipeConnection connection = dataListener_.Accept(&error, win::Flow::NoWait);
  if (!connection.IsOpen()) {
    AdmitReaders();
    return;
  }
  ReapFinished();
  if (ReaderCount() >= max) {
    RefuseReader();  // closing the connection tells the reader
    AdmitReaders();
    return;
  }
  std::uint64_t id = nextReaderId_++;
  auto channel = std::make_unique<ReaderChannel>(
      std::move(connection), options_.readerQueue, id, *loop_, [this](const std::string& line) { Warn(line); },
      [this] { ReaderFinished(); }, [this](std::uint64_t skipped) { return SkippedItemsMessage(skipped); });
  if (!channel->Start()) {
    Warn("reader " + std::to_string(id) + " refused: the service thread cannot watch its connection");
    AdmitReaders();
    return;
  }
  {
    std::lock_guard lock(publishLock_);
    if (holdUntil_ != std::chrono::steady_clock::time_point{}) HandHeldItems(*channel);
    readers_.push_back(std::move(channel));
  }
  AdmitReaders();
}

void LogSource::AcceptControl() {
  while (waitingControl_.size() < kMaxWaitingControl) {
    DWORD error = 0;
    win::PipeConnection connection = controlListener_.Accept(&error, win::Flow::NoWait);
    if (!connection.IsOpen()) break;
    const std::uint64_t key = nextControl_++;
    const int fd = connection.Fd();
    const std::uint64_t watch =
        loop_->Add(fd, EPOLLIN | EPOLLRDHUP, [this, key](std::uint32_t) { AnswerWaiting(key); });
    if (!watch) {
      Warn("control pipe: the service thread cannot watch a client; it is given up on");
      continue;
    }
    waitingControl_.emplace(
        key, WaitingControl{std::move(connection), std::chrono::steady_clock::now() + kControlRequestWait, watch});
  }
  // Beyond that many, clients wait in the pipe's backlog until one of these is answered or given up on.
  if (waitingControl_.size() >= kMaxWaitingControl) loop_->Watch(controlWatch_, controlListener_.Fd(), 0);
  ArmControlTimer();
}

void LogSource::AnswerWaiting(std::uint64_t key) {
  auto it = waitingControl_.find(key);
  if (it == waitingControl_.end()) return;
  win::PipeConnection connection = std::move(it->second.connection);
  loop_->Remove(it->second.watch, connection.Fd());
  waitingControl_.erase(it);
  AnswerOne(std::move(connection));
  if (!serving_) return;  // the handler stopped the source
  loop_->Watch(controlWatch_, controlListener_.Fd(), EPOLLIN);
  ArmControlTimer();
}

void LogSource::ExpireControl() {
  std::uint64_t expirations;
  [[maybe_unused]] ssize_t n = ::read(controlTimer_, &expirations, sizeof expirations);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = waitingControl_.begin(); it != waitingControl_.end();) {
    if (it->second.deadline <= now) {
      loop_->Remove(it->second.watch, it->second.connection.Fd());
      it = waitingControl_.erase(it);
    } else {
      ++it;
    }
  }
  loop_->Watch(controlWatch_, controlListener_.Fd(), EPOLLIN);
  ArmControlTimer();
}

void LogSource::ArmControlTimer() {
  itimerspec due{};
  if (!waitingControl_.empty()) {
    // The first to come is the first due. steady_clock is CLOCK_MONOTONIC; 0 would disarm the timer.
    const auto deadline = waitingControl_.begin()->second.deadline;
    const auto ns = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
    due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::timerfd_settime(controlTimer_, TFD_TIMER_ABSTIME, &due, nullptr);
}

// One request per connection, which has something to read (its request, or its end).
void LogSource::AnswerOne(win::PipeConnection connection) {
  BYTE request[kMaxControlMessage];
  std::size_t received = 0;
  DWORD error = connection.Read(request, sizeof request, &received, win::Flow::NoWait);
  controlRequests_.fetch_add(1, std::memory_order_relaxed);
  std::string reply;
  std::string why;
  // A filled why skips the parser below, so an overlong request still gets a reply.
  if (error == ERROR_MORE_DATA) {
    why = "request longer than " + std::to_string(kMaxControlMessage) + " bytes";
  } else if (error != ERROR_SUCCESS) {
    return;  // the client left without a request
  }
  std::optional<ControlRequest> parsed;
  if (why.empty()) parsed = ParseControlRequest(std::span<const BYTE>(request, received), &why);
  if (!parsed) {
    Warn("control pipe: malformed request (" + why + ")");
    reply = FormatControlReply(E_INVALIDARG, "malformed request: " + why);
  } else {
    // The handler is called without the lock, so it may take its time or even call
    // SetControlHandler itself.
    std::shared_ptr<const ControlHandler> handler;
    {
      std::lock_guard lock(handlerLock_);
      handler = handler_;
    }
    try {
      ControlReply answer = (*handler)(parsed->command, parsed->text);
      reply = FormatControlReply(answer.number, answer.text);
    } catch (const std::exception& e) {
      // An exception leaving this thread would end the whole process, so each one is turned into a
      // reply.
      reply = FormatControlReply(E_FAIL, std::string("control handler failed: ") + e.what());
    } catch (...) {
      reply = FormatControlReply(E_FAIL, "control handler failed");
    }
  }
  // Without waiting, since a client that does not read its reply would otherwise stall every other
  // control client.
  connection.Write(reply.data(), reply.size(), win::Flow::NoWait);
}

}  // namespace kel::logsource
