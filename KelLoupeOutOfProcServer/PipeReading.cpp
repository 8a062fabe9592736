#include "KelLoupeOutOfProcServer/PipeReading.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "common/ChainError.h"
#include "common/KelMethod.h"
#include "interfaces/StatusItem.h"
#include "platform/com/Object.h"
#include "platform/win/Event.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/Thread.h"
#include "platform/win/Wait.h"

namespace kel::loupe {
namespace {

constexpr HRESULT kCountsFull = HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS);
constexpr std::u16string_view kHandOnFailedReason = u"The server could not hand the source's items on";

// The source part of "\\server\pipe\KelLoupe_source".
std::u16string SourceOfPipe(std::u16string_view pipeName) {
  constexpr std::u16string_view kPrefix = u"\\pipe\\KelLoupe_";
  std::size_t at = pipeName.find(kPrefix, 2);
  return std::u16string(at == std::u16string_view::npos ? pipeName : pipeName.substr(at + kPrefix.size()));
}

// Held by the event manager while the reading waits: a weak reference, so that a manager that outlives the
// reading keeps nothing of it alive.
class RoomWaiter final : public kel::com::Object<RoomWaiter, IKelLoupeRoomWaiter> {
 public:
  void Bind(std::weak_ptr<PipeReading> reading) { reading_ = std::move(reading); }
  void STDMETHODCALLTYPE RoomCame() override {
    if (auto reading = reading_.lock()) reading->RoomCame();
  }

 private:
  std::weak_ptr<PipeReading> reading_;  // set before the waiter is handed out
};

}  // namespace

std::shared_ptr<PipeReading> PipeReading::Make(HANDLE pipe, ComPtr<IKelLoupeEventMgr> eventMgr,
                                               ComPtr<IKelLoupeItemRoom> room, std::u16string server,
                                               std::u16string pipeName) {
  std::shared_ptr<PipeReading> reading(
      new PipeReading(pipe, std::move(eventMgr), std::move(room), std::move(server), std::move(pipeName)));
  ComPtr<RoomWaiter> waiter;
  if (FAILED(kel::com::MakeObject(&waiter))) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  waiter->Bind(reading);
  reading->waiter_ = std::move(waiter);
  reading->roomEvent_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  reading->stopping_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!reading->roomEvent_ || !reading->stopping_) return nullptr;
  return reading;
}

PipeReading::PipeReading(HANDLE pipe, ComPtr<IKelLoupeEventMgr> eventMgr, ComPtr<IKelLoupeItemRoom> room,
                         std::u16string server, std::u16string pipeName)
    : eventMgr_(std::move(eventMgr)),
      room_(std::move(room)),
      server_(std::move(server)),
      pipeName_(std::move(pipeName)),
      ours_(server_) {
  pipe_.Reset(pipe);
  items_.reserve(kPipeReadBatch);
}

bool PipeReading::AttachToQueue() {
  const int descriptor = kel::win::PipeDescriptor(pipe_.get());
  if (descriptor < 0) return false;
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return false;
  thread_ = GetCurrentThreadId();
  // The entries hold this object, so the descriptors they watch stay open until they are gone.
  wakeSource_ = kel::win::AttachQueueSource(wake_.get(), [self = shared_from_this()] { self->ServeWake(); });
  pipeSource_ = kel::win::AttachQueueSource(descriptor, [self = shared_from_this()] { self->ServePipe(); });
  if (wakeSource_ < 0 || pipeSource_ < 0) {
    DetachAll();
    wake_.Reset();
    return false;
  }
  queued_.store(true);
  return true;
}

void PipeReading::RunBlocking() {
  while (!stopped_.load()) {
    ReadOnce(kel::win::Flow::Block);
    Progress progress;
    while ((progress = HandOverPending()) == Progress::Waiting) {
      HANDLE waits[2] = {stopping_.get(), roomEvent_.get()};
      WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    }
    if (progress == Progress::Ended) return;
  }
}

void PipeReading::Stop() {
  stopped_.store(true);
  ComPtr<IKelLoupeEventMgr> released;
  ComPtr<IKelLoupeItemRoom> releasedRoom;
  {
    kel::win::CriticalSectionLock lock(lock_);
    released = std::move(eventMgr_);
    releasedRoom = std::move(room_);
  }
  if (queued_.load()) {
    kel::win::ShutdownPipe(pipe_.get());
    if (GetCurrentThreadId() == thread_) {
      DetachAll();
    } else {
      Wake();
    }
  } else {
    if (HANDLE h = pipe_.Detach()) CloseHandle(h);  // ends a pending read at once
    SetEvent(stopping_.get());                       // and a wait for room
  }
}

void PipeReading::RoomCame() {
  if (queued_.load()) {
    Wake();
  } else {
    SetEvent(roomEvent_.get());
  }
}

void PipeReading::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void PipeReading::ReadOnce(kel::win::Flow flow) {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, u"RunPipeThread");
  bool ends = false;
  HRESULT ended = S_OK;
  std::u16string_view why = kHandOnFailedReason;
  std::u16string lost;  // the reason when the session of a remote pipe was lost
  items_.clear();
  HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
    result = S_OK;
    const PipeItemReader::Outcome read = reader_.Read(ctx, pipe_.get(), flow, &items_);
    for (ComPtr<IKelLoupeLogItem>& item : items_) {
      kel::Bstr server;
      item->get_Server(server.Put());
      if (!server.get()) item->put_Server(ours_.get());
      pending_.push_back(std::move(item));
    }
    items_.clear();
    switch (read.end) {
      case PipeItemReader::End::None: return;
      case PipeItemReader::End::Stream:
        ends = true;
        why = kSourceEndedReason;
        return;
      case PipeItemReader::End::ReadFailed:
        ends = true;
        ended = HRESULT_FROM_WIN32(static_cast<long>(read.error));
        if (read.error == ERROR_BAD_NETPATH) {
          lost = LostConnectionReason(server_, pipeName_);
          why = lost;
        } else {
          why = PipeReadEndReason(ended);
        }
        return;  // the source closed its end, or Stop closed ours
      case PipeItemReader::End::RebuildFailed:
        ends = true;
        why = kRebuildEndReason;
        std::rethrow_exception(read.failure);
    }
  });
  // A rebuild that failed says so with its own result.
  if (FAILED(hr)) EndWith(hr, why);
  else if (ends) EndWith(ended, why);
}

void PipeReading::EndWith(HRESULT result, std::u16string_view why) {
  ending_ = true;
  // Only a reading that ended by itself tells the clients; a stopped one was ended by its last client.
  if (endQueued_ || stopped_.load()) return;
  endQueued_ = true;
  ComPtr<IKelLoupeLogItem> end;
  if (FAILED(MakeEndOfStreamStatus(SourceOfPipe(pipeName_), why, result, end.Put()))) return;
  end->put_Server(ours_.get());
  pending_.push_back(std::move(end));
}

PipeReading::Progress PipeReading::HandOverPending() {
  for (;;) {
    KelErrorContext ctx(CLSID_KelLoupePipeInstance, u"RunPipeThread");
    Progress progress = Progress::More;
    HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
      result = S_OK;
      progress = Feed(ctx, result);
    });
    if (SUCCEEDED(hr)) return progress == Progress::More && ending_ ? Progress::Ended : progress;
    // The manager refused an item: nothing more can reach the clients, but the end, which it may still take.
    pending_.clear();
    uncounted_ = false;
    if (endQueued_) return Progress::Ended;
    EndWith(hr, kHandOnFailedReason);
  }
}

PipeReading::Progress PipeReading::Feed(const KelErrorContext& ctx, HRESULT& result) {
  kel::win::CriticalSectionLock lock(lock_);
  for (;;) {
    if (!eventMgr_) {  // stopped: the items go nowhere
      pending_.clear();
      uncounted_ = false;
      return Progress::More;
    }
    if (!uncounted_) {
      if (pending_.empty()) return Progress::More;
      eventMgr_->AddLogItem(pending_.front().Detach());
      pending_.pop_front();
    }
    const HRESULT counted = eventMgr_->ReleaseLogItemSemaphore();
    // A burst faster than the main thread takes items fills the manager's counts. Ending here would stop the
    // source's monitoring for good; waiting instead holds the pipe back, and the source says if it had to skip.
    uncounted_ = counted == kCountsFull && room_;
    if (uncounted_) {
      room_->TellWhenRoom(waiter_.get());
      return Progress::Waiting;
    }
    if (FAILED(counted) && counted != kCountsFull) {
      result = counted;
      KelChainErrorFrom(ctx, counted, eventMgr_.get(), IID_IKelLoupeEventMgr, u"Signal Semaphore");
    }
  }
}

void PipeReading::ServePipe() {
  auto self = shared_from_this();  // through the detaching of the entry that holds it
  if (stopped_.load()) {
    DetachAll();
    return;
  }
  ReadOnce(kel::win::Flow::NoWait);
  Continue(HandOverPending());
}

void PipeReading::ServeWake() {
  auto self = shared_from_this();
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
  if (stopped_.load()) {
    DetachAll();
    return;
  }
  if (pipeSource_ >= 0) return;  // not waiting for room: news from an earlier wait
  Continue(HandOverPending());
}

void PipeReading::Continue(Progress progress) {
  for (;;) {
    if (progress == Progress::Waiting) {
      // Nothing is read until room comes; the entry is detached meanwhile, so the loop does not spin on it.
      if (pipeSource_ >= 0) kel::win::DetachQueueSource(std::exchange(pipeSource_, -1));
      return;
    }
    if (progress == Progress::Ended || stopped_.load()) {
      // Nothing will read the pipe again: the source sees its reader go now, not at the instance's release.
      stopped_.store(true);
      kel::win::ShutdownPipe(pipe_.get());
      DetachAll();
      return;
    }
    if (pipeSource_ >= 0) return;
    const int descriptor = kel::win::PipeDescriptor(pipe_.get());
    pipeSource_ = descriptor < 0 ? -1 : kel::win::AttachQueueSource(descriptor, [self = shared_from_this()] {
      self->ServePipe();
    });
    if (pipeSource_ >= 0) return;
    const HRESULT failed = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
    ending_ = true;
    EndWith(failed, PipeReadEndReason(failed));
    progress = HandOverPending();
  }
}

void PipeReading::DetachAll() {
  if (pipeSource_ >= 0) kel::win::DetachQueueSource(std::exchange(pipeSource_, -1));
  if (wakeSource_ >= 0) kel::win::DetachQueueSource(std::exchange(wakeSource_, -1));
}

}  // namespace kel::loupe
