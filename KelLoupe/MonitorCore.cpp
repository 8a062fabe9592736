#include "KelLoupe/MonitorCore.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "platform/com/Apartment.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Module.h"
#include "common/ErrorCodes.h"
#include "common/KelErrorInfoSaver.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/StatusItem.h"
#include "protocol/LogItemRebuild.h"
#include "protocol/LoupePipeNames.h"
#include "KelLoupe/RecordClock.h"
#include "platform/win/Event.h"
#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/Semaphore.h"
#include "platform/win/Text.h"
#include "platform/win/Thread.h"
#include "platform/win/Time.h"
#include "platform/win/Wait.h"
#include "platform/win/Window.h"

namespace kel::loupe {
namespace {

constexpr LONG kItemSemaphoreMaximum = 1024;
constexpr LONG kFlowControlHigh = 1000;
constexpr LONG kFlowControlLow = 2;
// Live mode: a reader held at the bound of announced items reads on once delivery has taken half of them,
// so the two sides do not trade a wake-up per item while the client is slow.
constexpr std::size_t kLiveResume = kItemSemaphoreMaximum / 2;
// Semaphore units the window's thread takes with one call, each for an item it then takes off the queue.
constexpr LONG kUnitsTakenAhead = 64;
constexpr DWORD kStopWaitMs = 3000;
constexpr DWORD kPipeOpenFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED;  // a close ends a pending read

struct ThreadStartBlock {
  std::shared_ptr<MonitorCore> core;
  HRESULT (MonitorCore::*body)();
  kel::com::ModuleLock moduleLock;  // a thread that outlasts the stop's wait still runs the library's code
};

TimeOfDay TimeOfDayOf(const SYSTEMTIME& t) { return {t.wHour, t.wMinute, t.wSecond}; }

// Waits for a thread; on the window's own thread it keeps serving sent messages meanwhile.
void WaitForThread(HANDLE thread, DWORD ms, bool serveWindow) {
  if (!serveWindow) {
    WaitForSingleObject(thread, ms);
    return;
  }
  ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    DWORD w = MsgWaitForMultipleObjects(1, &thread, FALSE, static_cast<DWORD>(deadline - now), QS_SENDMESSAGE);
    if (w != WAIT_OBJECT_0 + 1) return;  // the thread ended, the time ran out, or the wait failed
    kel::win::PumpSentMessages();
  }
}

}  // namespace

std::shared_ptr<MonitorCore> MakeMonitorCore(std::u16string server, std::u16string source, MonitorOptions options) {
  auto core = std::make_shared<MonitorCore>(std::move(server), std::move(source), std::move(options));
  core->self_ = core;
  return core;
}

MonitorCore::MonitorCore(std::u16string server, std::u16string source, MonitorOptions options)
    : server_(std::move(server)), source_(std::move(source)), options_(std::move(options)) {}

HRESULT MonitorCore::InitializePipe() {
  KelErrorContext ctx(CLSID_KelLoupe, u"InitializePipe");
  return KelMethod(ctx, [&] {
    bool playback = options_.mode == MonitorMode::Playback;
    std::u16string name = playback ? options_.logPath : BuildDataPipeName(server_, source_);
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           playback ? FILE_ATTRIBUTE_NORMAL : kPipeOpenFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // What the platform can tell beyond the number (a pipe folder to mend, what ssh said) goes in the log.
      DWORD error = GetLastError();
      std::u16string problem = playback ? u"" : kel::ToUtf16(kel::win::DescribePipeProblem(name, error));
      SetLastError(error);
      if (problem.empty()) KelThrowLastError(ctx, code::kOpenFailed, u"Open pipe", {{u"Pipe Name", name}});
      KelThrowLastError(ctx, code::kOpenFailed, u"Open pipe", {{u"Pipe Name", name}, {u"Pipe Problem", problem}});
    }
    input_.Reset(h);
    return S_OK;
  });
}

void MonitorCore::Start(const KelErrorContext& ctx) {
  if (options_.mode == MonitorMode::Live) {
    const int descriptor = kel::win::PipeDescriptor(input_.get());
    if (descriptor >= 0) {
      direct_ = BindingThreadReader::Attach(window_.load(), input_.get(), descriptor, self_);
      if (!direct_) KelThrowLastError(ctx, code::kCreateEventFailed, u"Create Event");
      input_.Detach();  // the reader's now
      return;
    }
  }
  wake_ = DeliveryWake::Attach(window_.load());
  if (!wake_) KelThrowLastError(ctx, code::kCreateEventFailed, u"Create Event");
  itemSemaphore_.Reset(CreateSemaphoreW(nullptr, 0, kItemSemaphoreMaximum, nullptr));
  if (!itemSemaphore_) KelThrowLastError(ctx, code::kCreateSemaphoreFailed, u"Create Semaphore");
  stopEvent_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!stopEvent_) KelThrowLastError(ctx, code::kCreateEventFailed, u"Create Event");
  // Made before the reader runs: a reader that reached the high mark before the event existed would pass
  // flow control, overflow the semaphore and end the playback short.
  flowEvent_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!flowEvent_) KelThrowLastError(ctx, code::kCreateEventFailed, u"Create Event");

  auto start = [&](HRESULT (MonitorCore::*body)(), std::u16string_view description) {
    auto block = std::make_unique<ThreadStartBlock>(ThreadStartBlock{self_.lock(), body, {}});
    unsigned id = 0;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &MonitorCore::ThreadStart, block.get(), 0, &id));
    if (!h) KelThrowLastError(ctx, code::kCreateThreadFailed, description);
    block.release();  // the thread owns it now
    return kel::win::UniqueHandle(h);
  };
  deliveryThread_ = start(&MonitorCore::RunEventThread, u"Create Event Thread");
  readerThread_ = start(&MonitorCore::RunPipeThread, u"Create Pipe Thread");
}

unsigned WINAPI MonitorCore::ThreadStart(void* param) {
  std::unique_ptr<ThreadStartBlock> block(static_cast<ThreadStartBlock*>(param));
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr = ((*block->core).*(block->body))();
  CoUninitialize();
  return static_cast<unsigned>(hr);
}

void MonitorCore::Stop(Queued queued) {
  const bool serveWindow = queued == Queued::Deliver;
  // A reader blocked on flow control is let go before the event disappears; it then finds its input closed.
  stopping_.store(true);
  if (direct_) {
    direct_->Stop();
    // What was read is still delivered, on this thread, as the handler takes it: at most a batch per send.
    for (std::size_t left = queueLength_.load(); serveWindow && left > 0;) {
      SendMessageW(window_.load(), WM_RECEIVE_LOGITEM, 0, 0);
      const std::size_t now = queueLength_.load();
      if (now >= left) break;  // the handler no longer takes any
      left = now;
    }
    DropQueue();
    return;
  }
  // What is still queued goes through the delivery thread from here on.
  if (wake_) wake_->Detach();
  if (HANDLE flow = flowEvent_.Detach()) {
    SetEvent(flow);
    CloseHandle(flow);
  }
  input_.Close();
  if (readerThread_) {
    WaitForSingleObject(readerThread_.get(), kStopWaitMs);
    readerThread_.Reset();
  }
  // Dropped before the delivery thread is told to stop, so it does not keep sending for items that no
  // handler will take.
  if (!serveWindow) DropQueue();
  if (stopEvent_ && deliveryThread_) {
    SetEvent(stopEvent_.get());
    WaitForThread(deliveryThread_.get(), kStopWaitMs, serveWindow);
    deliveryThread_.Reset();
  }
  stopEvent_.Close();
  itemSemaphore_.Close();
  DropQueue();  // what a thread that outlasted its wait left: the monitor that would deliver it is going
}

void MonitorCore::CreateRecordFile(const KelErrorContext& ctx, const std::u16string& name,
                                   std::u16string_view description, std::u16string_view property,
                                   kel::win::UniqueHandle* file, TimeOfDay* start) {
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    endResult_ = HRESULT_FROM_WIN32(GetLastError());
    KelThrowLastError(ctx, code::kOpenFailed, description, {{property, name}});
  }
  file->Reset(h);
  FILETIME written{};
  SYSTEMTIME utc{};
  GetFileTime(h, nullptr, nullptr, &written);
  FileTimeToSystemTime(&written, &utc);
  *start = TimeOfDayOf(utc);
}

HRESULT MonitorCore::RunPipeThread() {
  HRESULT hr = ReadUntilTheEnd();
  // A stop is the client's own doing; any other end is told to the clients, after everything queued. The
  // frame's result says only that something was raised: the raise sites keep what it was.
  if (!stopping_.load()) AnnounceEnd(SUCCEEDED(hr) ? hr : endResult_);
  return hr;
}

HRESULT MonitorCore::ReadUntilTheEnd() {
  KelErrorContext ctx(CLSID_KelLoupe, u"RunPipeThread");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    stage_ = ReaderStage::Reading;
    if (options_.mode == MonitorMode::Live) {
      result = ReadLive(ctx);
      return;
    }
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kRecordBlockBytes]);
    if (!buffer) {
      result = E_OUTOFMEMORY;
      return;
    }
    const bool record = options_.mode == MonitorMode::Record;
    int fileNumber = 0;
    kel::win::UniqueHandle recordFile;
    TimeOfDay started{};
    std::u16string& logPath = options_.logPath;  // only this thread touches it once running
    std::u16string recording;  // the record file being written
    LogItemRebuilder rebuilder;
    if (record) {
      // A file size limit (ulimit -f) must fail the write, which ends the recording with a message, rather
      // than kill the client's process; the signal is held on this thread only.
      sigset_t sizeLimit;
      sigemptyset(&sizeLimit);
      sigaddset(&sizeLimit, SIGXFSZ);
      pthread_sigmask(SIG_BLOCK, &sizeLimit, nullptr);
      logPath += u"0";
      recording = logPath;
      stage_ = ReaderStage::CreatingRecordFile;
      CreateRecordFile(ctx, logPath, u"Open Log file", u"file Name", &recordFile, &started);
      stage_ = ReaderStage::Reading;
    }

    for (;;) {
      std::memset(buffer.get(), 0, kRecordBlockBytes);
      DWORD n = 0;
      if (!ReadFile(input_.get(), buffer.get(), kRecordBlockBytes, &n, nullptr)) {
        DWORD error = GetLastError();
        recordFile.Reset();
        ThrowReadFailed(ctx, error);
      }
      if (n == 0) {
        recordFile.Reset();
        result = S_OK;
        return;
      }

      if (record) {
        DWORD written = 0;
        const BOOL wrote = WriteFile(recordFile.get(), buffer.get(), kRecordBlockBytes, &written, nullptr);
        if (!wrote || written != kRecordBlockBytes) {
          // A full disk or a size limit: the recording ends here rather than losing blocks without a word.
          DWORD error = wrote ? static_cast<DWORD>(ERROR_DISK_FULL) : GetLastError();
          recordFile.Reset();
          stage_ = ReaderStage::WritingRecordFile;
          endResult_ = HRESULT_FROM_WIN32(error);
          SetLastError(error);
          KelThrowLastError(ctx, code::kOpenFailed, u"Write Log file", {{u"file Name", recording}});
        }
        SYSTEMTIME now{};
        GetSystemTime(&now);
        if (RecordFileDue(TimeOfDayOf(now), started)) {
          recordFile.Reset();
          fileNumber = NextRecordFileNumber(fileNumber);
          recording = RecordFileName(logPath, fileNumber);
          stage_ = ReaderStage::CreatingRecordFile;
          CreateRecordFile(ctx, recording, u"Open File", u"File Name", &recordFile, &started);
          stage_ = ReaderStage::Reading;
        }
        continue;
      }

      // Playback.
      stage_ = ReaderStage::Rebuilding;
      rebuilder.Refresh();
      ComPtr<IKelLoupeLogItem> item = rebuilder.Rebuild(ctx, buffer.get(), n);
      stage_ = ReaderStage::Reading;
      Announce(ctx, {&item, 1});
      bool full;
      {
        kel::win::CriticalSectionLock lock(lock_);
        full = queuedCount_ >= kFlowControlHigh;
      }
      if (full) {
        // A stop takes the event away, so the wait fails at once; the next read then ends the reader.
        if (HANDLE flow = flowEvent_.get()) WaitForSingleObject(flow, INFINITE);
      }
    }
  });
}

HRESULT MonitorCore::ReadLive(const KelErrorContext& ctx) {
  PipeItemReader reader;
  // What one read rebuilt, announced together: one lock and one semaphore release for the whole read.
  std::vector<ComPtr<IKelLoupeLogItem>> rebuilt;
  rebuilt.reserve(kPipeReadBatch);
  for (;;) {
    if (TakeRead(ctx, reader.Read(ctx, input_.get(), kel::win::Flow::Block, &rebuilt), &rebuilt)) return S_OK;
  }
}

bool MonitorCore::TakeRead(const KelErrorContext& ctx, const PipeItemReader::Outcome& read,
                           std::vector<ComPtr<IKelLoupeLogItem>>* items) {
  // Whatever ends the reader ends it after the items read before it were announced.
  AnnounceRebuilt(ctx, items);
  switch (read.end) {
    case PipeItemReader::End::None: return false;
    case PipeItemReader::End::Stream: return true;
    case PipeItemReader::End::ReadFailed: ThrowReadFailed(ctx, read.error);
    case PipeItemReader::End::RebuildFailed:
      stage_ = ReaderStage::Rebuilding;
      std::rethrow_exception(read.failure);
  }
  return false;
}

bool MonitorCore::ServeLive(PipeItemReader* reader, HANDLE pipe, std::vector<ComPtr<IKelLoupeLogItem>>* items) {
  // The binding thread's own error object is the client's: what a read raises goes to the log only.
  KelErrorInfoSaver saver;
  bool ended = false;
  KelErrorContext ctx(CLSID_KelLoupe, u"RunPipeThread");
  HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
    stage_ = ReaderStage::Reading;
    ended = TakeRead(ctx, reader->Read(ctx, pipe, kel::win::Flow::NoWait, items), items);
    result = S_OK;
  });
  items->clear();  // what a failed announce left
  if (FAILED(hr)) ended = true;
  if (ended && !stopping_.load()) AnnounceEnd(SUCCEEDED(hr) ? hr : endResult_);
  return ended;
}

void MonitorCore::EndLive(HRESULT hr) {
  stage_ = ReaderStage::Reading;
  if (!stopping_.load()) AnnounceEnd(hr);
}

void MonitorCore::AnnounceRebuilt(const KelErrorContext& ctx, std::vector<ComPtr<IKelLoupeLogItem>>* rebuilt) {
  std::span<ComPtr<IKelLoupeLogItem>> rest(*rebuilt);
  while (!rest.empty()) {
    const std::size_t room = WaitForRoom();
    if (room == 0) ThrowReadFailed(ctx, ERROR_OPERATION_ABORTED);
    const std::size_t n = std::min(room, rest.size());
    Announce(ctx, rest.first(n));
    rest = rest.subspan(n);
  }
  rebuilt->clear();
}

std::size_t MonitorCore::WaitForRoom() {
  constexpr auto kBound = static_cast<std::size_t>(kItemSemaphoreMaximum);
  kel::win::CriticalSectionLock lock(lock_);
  while (queue_.size() >= kBound) {
    // The client is slow: the reader waits for it, and back-pressure reaches the pipe and the source.
    readerWaiting_.store(true);
    DWORD w;
    {
      kel::win::CriticalSectionUnlock unlocked(lock_);
      HANDLE flow = flowEvent_.get();
      w = flow ? WaitForSingleObject(flow, INFINITE) : WAIT_FAILED;
    }
    if (w == WAIT_FAILED || stopping_.load()) return 0;  // the stop let it go
  }
  readerWaiting_.store(false);
  return kBound - queue_.size();
}

void MonitorCore::Announce(const KelErrorContext& ctx, std::span<ComPtr<IKelLoupeLogItem>> items) {
  std::vector<ComPtr<IKelLoupeLogItem>> retired;
  {
    kel::win::CriticalSectionLock lock(lock_);
    for (ComPtr<IKelLoupeLogItem>& item : items) queue_.push_back(std::move(item));
    queueLength_.store(queue_.size());
    if (options_.mode == MonitorMode::Playback) queuedCount_ += static_cast<LONG>(items.size());
    retired.swap(retired_);
  }
  retired.clear();  // released here, outside the lock, on the thread that made them
  if (direct_) return;
  if (!ReleaseSemaphore(itemSemaphore_.get(), static_cast<LONG>(items.size()), nullptr))
    KelThrowLastError(ctx, code::kReleaseSemaphoreFailed, u"Release Semaphore");
  if (wake_) wake_->Signal();
}

void MonitorCore::AnnounceEnd(HRESULT hr) {
  std::u16string_view why;
  std::u16string lost;  // names the host and what ssh said, which the reason every reader shares cannot
  switch (stage_) {
    case ReaderStage::Reading:
      if (SUCCEEDED(hr)) {
        why = options_.mode == MonitorMode::Playback ? u"End of playback file" : u"The source ended the stream";
      } else if (hr == HRESULT_FROM_WIN32(ERROR_BAD_NETPATH)) {
        lost = LostConnectionReason(server_, BuildDataPipeName(server_, source_));
        why = lost;
      } else {
        why = PipeReadEndReason(hr);
      }
      break;
    case ReaderStage::Rebuilding: why = kRebuildEndReason; break;
    case ReaderStage::CreatingRecordFile: why = u"The record file could not be created"; break;
    case ReaderStage::WritingRecordFile: why = u"The record file could not be written"; break;
  }
  ComPtr<IKelLoupeLogItem> item;
  if (FAILED(MakeEndOfStreamStatus(source_, why, hr, item.Put()))) return;
  if (WaitForRoom() == 0) return;
  KelErrorContext ctx(CLSID_KelLoupe, u"RunPipeThread");
  KelLoggingMethod(ctx, [&] {
    Announce(ctx, {&item, 1});
    return S_OK;
  });
}

void MonitorCore::ThrowReadFailed(const KelErrorContext& ctx, DWORD error) {
  // However the stop's close meets the reader (inside a read, or before the next one finds the handle
  // gone), it ends the reader the same way: as the client asked, so with no record in the error log.
  if (stopping_.load()) KelThrowHResult(endResult_ = HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED));
  endResult_ = HRESULT_FROM_WIN32(error);
  // What the platform can tell of a stream it lost (what ssh said last) goes in the log, as for an open.
  std::u16string problem = options_.mode == MonitorMode::Playback || error != ERROR_BAD_NETPATH
                               ? u""
                               : kel::ToUtf16(kel::win::DescribePipeProblem(BuildDataPipeName(server_, source_), error));
  SetLastError(error);
  if (problem.empty()) KelThrowLastError(ctx, code::kOpenFailed, u"Open Pipe", {{u"file Name", options_.logPath}});
  KelThrowLastError(ctx, code::kOpenFailed, u"Open Pipe", {{u"file Name", options_.logPath}, {u"Pipe Problem", problem}});
}

HRESULT MonitorCore::RunEventThread() {
  KelErrorContext ctx(CLSID_KelLoupe, u"RunEventThread");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    // While running, items reach the window's thread through its own message loop (the delivery wake);
    // this thread hands over what is left at the stop, while the stopping thread serves its sends.
    if (WaitForSingleObject(stopEvent_.get(), INFINITE) == WAIT_FAILED) {
      result = static_cast<HRESULT>(GetLastError());
      return;
    }
    while (queueLength_.load() > 0) {
      if (FAILED(ProcessLogItemQueue())) break;
    }
    result = S_OK;
  });
}

HRESULT MonitorCore::ProcessLogItemQueue() {
  KelErrorContext ctx(CLSID_KelLoupe, u"ProcessLogItemQueue");
  return KelDiscardingMethod(ctx, [&] {
    SetLastError(ERROR_SUCCESS);
    SendMessageW(window_.load(), WM_RECEIVE_LOGITEM, 0, 0);
    if (GetLastError() == ERROR_INVALID_WINDOW_HANDLE) {
      // The monitor is gone: nobody is left to deliver to.
      DropQueue();
      return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    }
    return S_OK;
  });
}

void MonitorCore::DropQueue() {
  std::deque<ComPtr<IKelLoupeLogItem>> dropped;
  std::vector<ComPtr<IKelLoupeLogItem>> retired;
  {
    kel::win::CriticalSectionLock lock(lock_);
    dropped.swap(queue_);
    retired.swap(retired_);
    queueLength_.store(0);
    queuedCount_ = 0;
  }
}


void MonitorCore::ItemDelivered() {
  if (options_.mode == MonitorMode::Live) {
    if (!readerWaiting_.load()) return;
    kel::win::CriticalSectionLock lock(lock_);
    if (queue_.size() <= kLiveResume) {
      if (HANDLE flow = flowEvent_.get()) SetEvent(flow);
    }
    return;
  }
  if (options_.mode != MonitorMode::Playback) return;
  kel::win::CriticalSectionLock lock(lock_);
  --queuedCount_;
  if (queuedCount_ <= kFlowControlLow) {
    if (HANDLE flow = flowEvent_.get()) SetEvent(flow);
  }
}

void MonitorCore::WakeIfQueued() {
  if (wake_ && queueLength_.load() > 0) wake_->Signal();
}

void MonitorCore::Retire(std::vector<ComPtr<IKelLoupeLogItem>>* delivered) {
  if (direct_) return;  // made on this thread: the caller lets them go
  kel::win::CriticalSectionLock lock(lock_);
  if (retired_.empty()) {
    retired_.swap(*delivered);
    return;
  }
  try {
    retired_.insert(retired_.end(), std::make_move_iterator(delivered->begin()),
                    std::make_move_iterator(delivered->end()));
  } catch (const std::bad_alloc&) {
    // Released where they are, after the lock.
  }
}

ComPtr<IKelLoupeLogItem> MonitorCore::TakeAnnounced() {
  // On the binding thread's road this thread queued the items itself: there are no units to take.
  if (!direct_ && unitsInHand_ == 0) {
    LONG taken = 0;
    if (!kel::win::TakeSemaphoreUnits(itemSemaphore_.get(), kUnitsTakenAhead, &taken) || taken == 0) return {};
    unitsInHand_ = taken;
  }
  kel::win::CriticalSectionLock lock(lock_);
  if (queue_.empty()) return {};
  if (!direct_) --unitsInHand_;
  ComPtr<IKelLoupeLogItem> item = std::move(queue_.front());
  queue_.pop_front();
  queueLength_.store(queue_.size());
  return item;
}

}  // namespace kel::loupe
