#include "KelLoupeOutOfProcServer/CoKelLoupePipeInstance.h"

#include <exception>
#include <utility>
#include <vector>

#include "common/ChainError.h"
#include "common/ErrorCodes.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "interfaces/StatusItem.h"
#include "protocol/LogItemRebuild.h"
#include "protocol/PipeItemReader.h"
#include "platform/com/Bstr.h"
#include "platform/win/Event.h"
#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/Text.h"
#include "platform/win/Wait.h"

namespace kel::loupe {
namespace {

constexpr DWORD kPipeOpenFlags = 0x40000080;  // normal, overlapped: a close from another thread ends a read
constexpr HRESULT kCountsFull = HRESULT_FROM_WIN32(ERROR_TOO_MANY_POSTS);

// The source part of "\\server\pipe\KelLoupe_source".
std::u16string SourceOfPipe(std::u16string_view pipeName) {
  constexpr std::u16string_view kPrefix = u"\\pipe\\KelLoupe_";
  std::size_t at = pipeName.find(kPrefix, 2);
  return std::u16string(at == std::u16string_view::npos ? pipeName : pipeName.substr(at + kPrefix.size()));
}

}  // namespace

void CoKelLoupePipeInstance::FinalRelease() {
  StopThread();
  Stop();  // waits for the reader (at most 60 s)
  marshaler_.Release();
}

HRESULT CoKelLoupePipeInstance::Create(IKelLoupeEventMgr* pEventMgr, BSTR bstrServer, BSTR bstrPipeName) {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, IID_IKelLoupePipeInstance, u"Create");
  return KelLoggingMethod(ctx, [&](HRESULT& result) {
    result = E_INVALIDARG;
    KEL_CHECK_PARAM(ctx, bstrServer);
    KEL_CHECK_PARAM(ctx, bstrPipeName);
    ComPtr<IKelLoupeItemRoom> room;
    if (pEventMgr) {
      result = pEventMgr->QueryInterface(IID_PPV_ARGS(room.Put()));
      if (FAILED(result)) KelThrowError(ctx, result, code::kParameterRejected, u"The event manager cannot tell when it has room");
    }
    roomCame_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    stopping_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!roomCame_ || !stopping_) {
      result = HRESULT_FROM_WIN32(static_cast<long>(GetLastError()));
      KelThrowLastError(ctx, code::kStartThreadFailed, u"Create Event");
    }
    pipeName_.assign(bstrPipeName, SysStringLen(bstrPipeName));
    server_.assign(bstrServer, SysStringLen(bstrServer));

    HANDLE h = CreateFileW(pipeName_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, kPipeOpenFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // What the platform can tell beyond the number (a pipe folder to mend, what ssh said) goes in the log.
      DWORD error = GetLastError();
      result = HRESULT_FROM_WIN32(static_cast<long>(error));
      std::u16string problem = kel::ToUtf16(kel::win::DescribePipeProblem(pipeName_, error));
      SetLastError(error);
      if (problem.empty()) KelThrowLastError(ctx, code::kOpenFailed, u"Failed to Open pipe", {{u"Pipe Name", pipeName_}});
      KelThrowLastError(ctx, code::kOpenFailed, u"Failed to Open pipe",
                        {{u"Pipe Name", pipeName_}, {u"Pipe Problem", problem}});
    }
    pipe_.Reset(h);
    {
      kel::win::CriticalSectionLock lock(lock_);
      eventMgr_ = ComPtr<IKelLoupeEventMgr>::Share(pEventMgr);
      room_ = std::move(room);
    }
    result = WorkerThread::Start();
    if (FAILED(result)) KelThrowError(ctx, result, code::kStartThreadFailed, u"Start Thread");
    result = S_OK;
  });
}

HRESULT CoKelLoupePipeInstance::StopThread() {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, IID_IKelLoupePipeInstance, u"StopThread");
  return KelLoggingMethod(ctx, [&] {
    if (HANDLE h = pipe_.Detach()) CloseHandle(h);  // ends a pending read at once
    if (stopping_) SetEvent(stopping_.get());       // and a wait for room
    ComPtr<IKelLoupeEventMgr> released;
    ComPtr<IKelLoupeItemRoom> releasedRoom;
    {
      kel::win::CriticalSectionLock lock(lock_);
      released = std::move(eventMgr_);
      releasedRoom = std::move(room_);
    }
    return S_OK;
  });
}

DWORD CoKelLoupePipeInstance::Run() {
  KelErrorContext ctx(CLSID_KelLoupePipeInstance, u"RunPipeThread");
  std::u16string_view why = u"The server could not hand the source's items on";  // unless a read or rebuild failed
  std::u16string lost;  // the reason when the session of a remote pipe was lost
  HRESULT ended = S_OK;
  HRESULT hr = KelLoggingMethod(ctx, [&](HRESULT& result) {
    PipeItemReader reader;
    std::vector<ComPtr<IKelLoupeLogItem>> items;
    items.reserve(kPipeReadBatch);
    kel::Bstr ours(server_);
    for (;;) {
      HANDLE pipe = pipe_.get();
      if (!pipe) {
        result = S_OK;
        return;
      }
      const PipeItemReader::Outcome read = reader.Read(ctx, pipe, kel::win::Flow::Block, &items);
      // Whatever ends the stream ends it after the items read before it were handed over.
      for (ComPtr<IKelLoupeLogItem>& item : items) {
        kel::Bstr server;
        item->get_Server(server.Put());
        if (!server.get()) item->put_Server(ours.get());
        HandOver(ctx, result, std::move(item));
      }
      items.clear();
      switch (read.end) {
        case PipeItemReader::End::None: continue;
        case PipeItemReader::End::Stream:
          why = kSourceEndedReason;
          result = S_OK;
          return;
        case PipeItemReader::End::ReadFailed:
          ended = HRESULT_FROM_WIN32(static_cast<long>(read.error));
          if (read.error == ERROR_BAD_NETPATH) {
            lost = LostConnectionReason(server_, pipeName_);
            why = lost;
          } else {
            why = PipeReadEndReason(ended);
          }
          result = S_OK;  // the source closed its end, or StopThread closed ours
          return;
        case PipeItemReader::End::RebuildFailed:
          why = kRebuildEndReason;
          std::rethrow_exception(read.failure);
      }
    }
  });
  // Only a reader that ended by itself tells the clients, after every item it handed over; StopThread took
  // the pipe away first. A rebuild that failed says so with its own result.
  if (pipe_.get()) {
    ComPtr<IKelLoupeLogItem> end;
    if (SUCCEEDED(MakeEndOfStreamStatus(SourceOfPipe(pipeName_), why, FAILED(hr) ? hr : ended, end.Put()))) {
      end->put_Server(kel::Bstr(server_).get());
      KelErrorContext endCtx(CLSID_KelLoupePipeInstance, u"RunPipeThread");
      KelLoggingMethod(endCtx, [&](HRESULT& result) { HandOver(endCtx, result, std::move(end)); });
    }
  }
  return static_cast<DWORD>(hr);
}

void CoKelLoupePipeInstance::HandOver(const KelErrorContext& ctx, HRESULT& result, ComPtr<IKelLoupeLogItem> item) {
  kel::win::CriticalSectionLock lock(lock_);
  if (!eventMgr_) return;  // stopped meanwhile: the item goes nowhere
  eventMgr_->AddLogItem(item.Detach());
  HRESULT counted = eventMgr_->ReleaseLogItemSemaphore();
  // A burst faster than the main thread takes items fills the manager's counts. Ending here would stop the
  // source's monitoring for good; waiting instead holds the pipe back, and the source says if it had to skip.
  // The lock is let go only for the wait: StopThread may take the event manager meanwhile, and ends the wait.
  while (counted == kCountsFull && pipe_.get() && room_) {
    room_->SignalWhenRoom(roomCame_.get());
    {
      kel::win::CriticalSectionUnlock unlocked(lock_);
      HANDLE waits[2] = {stopping_.get(), roomCame_.get()};
      WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    }
    counted = eventMgr_ ? eventMgr_->ReleaseLogItemSemaphore() : S_OK;
  }
  if (counted == kCountsFull) return;  // stopped while waiting: the next pass ends the reader quietly
  if (FAILED(counted)) {
    result = counted;
    KelChainErrorFrom(ctx, counted, eventMgr_.get(), IID_IKelLoupeEventMgr, u"Signal Semaphore");
  }
}

}  // namespace kel::loupe
