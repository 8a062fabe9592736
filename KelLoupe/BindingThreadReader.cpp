#include "KelLoupe/BindingThreadReader.h"

#include <utility>

#include "interfaces/KelLoupe.h"
#include "KelLoupe/MonitorCore.h"
#include "platform/win/LastError.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/Thread.h"

namespace kel::loupe {

std::shared_ptr<BindingThreadReader> BindingThreadReader::Attach(HWND window, HANDLE pipe, int descriptor,
                                                                 std::weak_ptr<MonitorCore> core) {
  std::shared_ptr<BindingThreadReader> reader(new BindingThreadReader(window, descriptor, std::move(core)));
  if (!reader->AttachSource()) return nullptr;
  reader->pipe_.Reset(pipe);  // served on this thread only, so not before this returns
  return reader;
}

BindingThreadReader::BindingThreadReader(HWND window, int descriptor, std::weak_ptr<MonitorCore> core)
    : window_(window), descriptor_(descriptor), core_(std::move(core)), thread_(GetCurrentThreadId()) {
  items_.reserve(kPipeReadBatch);
}

bool BindingThreadReader::AttachSource() {
  // The entry holds the object, so the descriptor it watches stays open until the entry is gone.
  sourceId_ = kel::win::AttachQueueSource(descriptor_, [self = shared_from_this()] { self->Serve(); });
  return sourceId_ >= 0;
}

void BindingThreadReader::DetachSource() {
  if (sourceId_ >= 0) kel::win::DetachQueueSource(std::exchange(sourceId_, -1));
}

void BindingThreadReader::Stop() {
  stopped_.store(true);
  kel::win::ShutdownPipe(pipe_.get());
  if (GetCurrentThreadId() == thread_) DetachSource();
}

void BindingThreadReader::Serve() {
  if (stopped_.load()) {
    DetachSource();
    return;
  }
  if (serving_) {
    DetachSource();
    paused_ = true;
    return;
  }
  std::shared_ptr<MonitorCore> core = core_.lock();
  if (!core) {
    DetachSource();
    return;
  }
  // Keeps this object, and with it the descriptor, through a handler that ends the monitor.
  auto self = shared_from_this();
  serving_ = true;
  const bool ended = core->ServeLive(&reader_, pipe_.get(), &items_);
  SendMessageW(window_, WM_RECEIVE_LOGITEM, 0, 0);
  serving_ = false;
  if (ended) {
    // Nothing will read the pipe again: the source sees its reader go now, not at the monitor's release.
    stopped_.store(true);
    kel::win::ShutdownPipe(pipe_.get());
  }
  if (stopped_.load()) {
    DetachSource();
  } else if (std::exchange(paused_, false) && !AttachSource()) {
    core->EndLive(HRESULT_FROM_WIN32(GetLastError()));
    SendMessageW(window_, WM_RECEIVE_LOGITEM, 0, 0);
    Stop();
  }
}

}  // namespace kel::loupe
