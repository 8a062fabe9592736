#pragma once
// What an application links to become a log source: it serves the control pipe (one request, one reply per
// connection) and the data pipe (every published item to every connected reader, in order).
//
//   kel::logsource::LogSource source({.source = u"App"});
//   source.SetControlHandler([](LONG cmd, std::string_view text) { return ControlReply{S_OK, "done"}; });
//   if (FAILED(source.Start())) ...;
//   source.Publish(item);
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "outside/LogSource/ControlProtocol.h"
#include "outside/LogSource/ReaderChannel.h"
#include "outside/LogSource/ServiceLoop.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/win/PipeConnection.h"
#include "platform/win/PipeListener.h"

namespace kel::logsource {

// What happens to a reader whose queue is full when an item is published.
enum class Overflow {
  SkipItem,    // the item is not queued for that reader, which stays connected; once it can take an item
               // again it first receives the status item "Skipped N items" (interfaces/StatusItem.h); logged
  DropReader,  // the reader is disconnected (it sees the end of the pipe); a warning is logged
};

struct ControlReply {
  HRESULT number = S_OK;  // becomes the HRESULT the monitor's SendCommand returns
  std::string text;       // ANSI (UTF-8)
};

// Runs on the library's service thread, shared by every source of the process, one request at a time: a
// handler that takes long holds up the other sources' readers meanwhile. An exception becomes an E_FAIL reply.
// It must not stop or destroy its own source.
using ControlHandler = std::function<ControlReply(LONG command, std::string_view text)>;
// One line per event (a reader dropped, refused or cut off at stop, a malformed request); called from the
// library's service thread.
using WarningSink = std::function<void(const std::string& line)>;

struct LogSourceOptions {
  std::u16string source;           // the name the pipes are built from; the server is always "."
  int maxReaders = 16;             // further readers are refused at their open (ERROR_PIPE_BUSY)
  std::size_t readerQueue = 4096;  // items queued per reader (rounded up to a power of two)
  Overflow overflow = Overflow::SkipItem;
  WarningSink warn;                // default: standard error
  // For a source started by the call whose item it publishes first (a local server started on demand): what
  // is published this long after Start, before any reader has come, is kept (up to kMaxHeldItems) for the
  // first reader that comes within that time, such as a monitor that was waiting for the source to appear.
  std::chrono::milliseconds holdForFirstReader{0};
};

struct LogSourceStats {
  std::uint64_t published = 0;        // Publish calls that succeeded
  std::uint64_t droppedReaders = 0;   // readers cut off for not keeping up
  std::uint64_t skippedItems = 0;     // items not queued for a slow reader (SkipItem)
  std::uint64_t refusedReaders = 0;   // readers over maxReaders that got in before the pipe could refuse them
  std::uint64_t controlRequests = 0;  // requests answered, malformed ones included
  std::uint64_t written = 0;          // messages written to the readers connected now, status items included
  std::uint64_t undeliveredAtStop = 0;  // items still owed to readers that Stop cut off when the drain ended
};

class LogSource {
 public:
  static constexpr std::size_t kMaxHeldItems = 256;

  explicit LogSource(LogSourceOptions options);
  ~LogSource();  // Stop()
  LogSource(const LogSource&) = delete;
  LogSource& operator=(const LogSource&) = delete;

  // Creates both pipes; the library's one service thread serves them with those of every other source of the
  // process (started with the first source, ended with the last). A name whose control pipe does not fit 260
  // characters is refused (HRESULT_FROM_WIN32(ERROR_INVALID_NAME)); a pipe another live process serves gives
  // E_ACCESSDENIED.
  HRESULT Start();
  // Why the last Start failed, for a person: the pipe folder's problem and its fix, the process that already
  // serves the name, or the error's own text.
  const std::string& StartProblem() const { return startProblem_; }
  // Ends both pipes. Readers get what was queued for them (for up to drain), then the end of the pipe; a
  // reader still behind when the drain ends is cut off, with a warning telling how many items it did not get.
  // In a child made by fork, a source it inherited is the parent's: the child must not publish to it, and
  // stopping or destroying it there lets go of the child's copy and leaves the parent's pipes as they are.
  // The child may start sources of its own.
  void Stop(std::chrono::milliseconds drain = std::chrono::seconds(2));

  // May be called at any time, from any thread; the handler in force when a request arrives answers it.
  void SetControlHandler(ControlHandler handler);

  // Serialises the item as a data-pipe message (class id + the item's IPersistStream data) and publishes it.
  // An item whose message would exceed 1024 bytes is refused with KEL_E_LOGITEM_TOO_LARGE (from the item's
  // own Save, or for another class when it writes too much); nothing is sent.
  HRESULT Publish(IKelLoupeLogItem* item);
  // Publishes one message as it is; more than 1024 bytes gives KEL_E_LOGITEM_TOO_LARGE.
  // Both forms: any thread; messages reach each reader in the order their Publish calls took the source's
  // publish lock. The lock covers the non-blocking write of the message to each reader with nothing queued
  // (one system call per reader, never a wait) and queueing it for the others, whose sockets the service
  // thread empties as they take more; the one allocation per call is the message shared by all readers, and
  // none at all while nobody reads (but for what holdForFirstReader keeps).
  HRESULT Publish(std::span<const BYTE> message);

  std::size_t ReaderCount() const;
  LogSourceStats Stats() const;
  const std::u16string& DataPipeName() const { return dataPipe_; }
  const std::u16string& ControlPipeName() const { return controlPipe_; }

 private:
  // The service thread's side: everything below up to publishLock_ is touched on that thread only (Start and
  // Stop reach it through ServiceLoop::Call).
  HRESULT Serve();
  void Unserve();
  void LeaveToParent();
  void AcceptReader();
  // Lets exactly as many readers wait to be accepted as there are free places, so one beyond them is refused
  // at its open. The kernel always lets one wait: with no place free, the source's own connection (the plug)
  // takes that place.
  void AdmitReaders();
  void AdmitOrPlug();
  void RefuseReader();
  void HandHeldItems(ReaderChannel& first);
  void ReaderFinished();
  void ReapFinished();
  void AcceptControl();
  void AnswerWaiting(std::uint64_t key);
  void ExpireControl();
  void ArmControlTimer();
  void AnswerOne(win::PipeConnection connection);
  void Warn(const std::string& line);
  std::vector<BYTE> SkippedItemsMessage(std::uint64_t skipped) const;

  LogSourceOptions options_;
  std::u16string dataPipe_;
  std::u16string controlPipe_;
  win::PipeListener dataListener_;
  win::PipeListener controlListener_;
  bool started_ = false;
  std::string startProblem_;

  std::shared_ptr<ServiceLoop> loop_;  // set by Start, let go by Stop
  bool serving_ = false;  // until Stop begins
  std::uint64_t dataWatch_ = 0;
  std::uint64_t controlWatch_ = 0;
  std::uint64_t timerWatch_ = 0;
  int controlTimer_ = -1;  // a timerfd, due when the first waiting control client is given up on
  // Control clients connected and not answered yet, in the order they came: one that sends nothing within
  // kControlRequestWait is given up on.
  struct WaitingControl {
    win::PipeConnection connection;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t watch = 0;
  };
  std::map<std::uint64_t, WaitingControl> waitingControl_;
  std::uint64_t nextControl_ = 0;
  win::PipeConnection plug_;  // while every reader place is taken
  std::uint64_t nextReaderId_ = 1;

  // Readers that ended by themselves, for Stop to wait on.
  std::mutex finishedLock_;
  std::condition_variable readerFinished_;

  mutable std::mutex publishLock_;  // the readers list and the order of messages
  std::vector<std::unique_ptr<ReaderChannel>> readers_;  // added and removed on the service thread
  // Under publishLock_ too. Until the first reader comes, or holdForFirstReader after Start: what was
  // published meanwhile; holdUntil_ is cleared when the first reader has had it.
  std::vector<std::vector<BYTE>> held_;
  std::chrono::steady_clock::time_point holdUntil_{};

  std::mutex handlerLock_;
  std::shared_ptr<const ControlHandler> handler_;

  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> droppedReaders_{0};
  std::atomic<std::uint64_t> skippedItems_{0};
  std::atomic<std::uint64_t> refusedReaders_{0};
  std::atomic<std::uint64_t> controlRequests_{0};
  std::atomic<std::uint64_t> undeliveredAtStop_{0};
};

}  // namespace kel::logsource
