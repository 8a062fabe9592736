/*
 * Puts one OnGetClientID call to each candidate sink and gathers the answers in a single shared
 * object. Ask hands every new thread a heap block, ThreadStart unpacks it inside a COM apartment,
 * and Question makes the call and records what came back. The outcome is held in claimant_ and
 * outstanding_, which Decided, Ended, Claimant and Join read under mutex_.
 */
#include "KelLoupeOutOfProcServer/SinkResolution.h"

#include <chrono>

#include "interfaces/KelLoupeOutOfProcServer.h"
#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"
#include "platform/win/UniqueHandle.h"

namespace kel::loupe {
namespace {

constexpr LCID kSinkLocale = 0x400;

struct StartBlock {
  std::shared_ptr<SinkResolution> resolution;
  ComPtr<IDispatch> sink;
};

}  // namespace

std::shared_ptr<SinkResolution> SinkResolution::Ask(LONG id, std::u16string server, std::u16string source,
                                                    std::vector<ComPtr<IDispatch>> sinks, HWND notify,
                                                    UINT notifyMessage) {
  auto resolution =
      std::make_shared<SinkResolution>(id, std::move(server), std::move(source), notify, notifyMessage);
  std::size_t started = 0;
  for (ComPtr<IDispatch>& sink : sinks) {
    auto block = std::make_unique<StartBlock>(StartBlock{resolution, std::move(sink)});
    {
      // Counted before the thread exists: a quick thread would otherwise decrement the unsigned
      // count below zero.
      std::lock_guard lock(resolution->mutex_);
      ++resolution->outstanding_;
    }
    unsigned threadId = 0;
    kel::win::UniqueHandle thread(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &SinkResolution::ThreadStart, block.get(), 0, &threadId)));
    if (thread) {
      block.release();  // the thread owns it now
      ++started;
    } else {
      std::lock_guard lock(resolution->mutex_);
      --resolution->outstanding_;
    }
  }
  return started > 0 ? resolution : nullptr;
}

SinkResolution::SinkResolution(LONG id, std::u16string server, std::u16string source, HWND notify,
                               UINT notifyMessage)
    : id_(id), server_(std::move(server)), source_(std::move(source)), notify_(notify), notifyMessage_(notifyMessage) {}

bool SinkResolution::Decided() const {
  std::lock_guard lock(mutex_);
  // A claim decides the matter while other calls still run: with outstanding_ at 2 and a claimant
  // set, this is true and Ended is false.
  return claimant_ || outstanding_ == 0;
}

bool SinkResolution::Ended() const {
  std::lock_guard lock(mutex_);
  return outstanding_ == 0;
}

ComPtr<IDispatch> SinkResolution::Claimant() const {
  std::lock_guard lock(mutex_);
  return claimant_;
}

void SinkResolution::Join(DWORD ms) {
  std::unique_lock lock(mutex_);
  // Returns on the time-out too, without telling which it was; Ended does. Each question notifies,
  // so the predicate rechecks the count.
  ended_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return outstanding_ == 0; });
}

unsigned WINAPI SinkResolution::ThreadStart(void* param) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(param));
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  block->resolution->Question(block->sink);
  block.reset();  // releases the sink: inside the apartment
  CoUninitialize();
  return 0;
}

void SinkResolution::Question(const ComPtr<IDispatch>& sink) {
  // Arguments in reverse order: source last. The call's result is not looked at, only the answer.
  kel::Variant args[2] = {kel::Variant::Str(source_), kel::Variant::Str(server_)};
  kel::Variant answer;
  DISPPARAMS params{args, nullptr, 2, 0};
  sink->Invoke(DISPID_OnGetClientID, IID_NULL, kSinkLocale, DISPATCH_METHOD, &params, &answer, nullptr, nullptr);
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    // Only a VT_I4 equal to id_ claims, and a later matching answer does not replace the first.
    if (!claimant_ && answer.vt == VT_I4 && answer.lVal == id_) {
      claimant_ = sink;
      tell = true;
    }
    --outstanding_;
    // Without a claimant, a count going 2, 1, 0 posts at 0 only; after a claim the last question
    // stays quiet.
    tell = tell || (outstanding_ == 0 && !claimant_);
    ended_.notify_all();
  }
  // Posted once the lock is released, so the receiver can read the outcome without waiting for
  // this thread.
  if (tell) PostMessageW(notify_, notifyMessage_, 0, 0);
}

}  // namespace kel::loupe
