/*
 * Sends a client's confirming calls from a thread of their own, so a slow client holds up only
 * that thread. The main thread asks Admit before each item and reports each call to Sent; when
 * enough items are unconfirmed, the two wake the thread, which calls the sink and moves the
 * confirmed count forward. That makes room for Admit to let items through again.
 */
#include "KelLoupeOutOfProcServer/SinkFlow.h"

#include "interfaces/KelLoupeOutOfProcServer.h"
#include "platform/com/Apartment.h"
#include "platform/com/Variant.h"
#include "platform/win/Event.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"
#include "platform/win/Wait.h"

namespace kel::loupe {
namespace {

struct StartBlock {
  std::shared_ptr<SinkFlow> flow;
};

bool ClientHasGone(HRESULT hr) { return hr == RPC_E_DISCONNECTED; }
// A call the client did not answer within the bus's time-out for event calls.
constexpr HRESULT kCallTimedOut = KEL_HR(0x8001011F);

}  // namespace

std::shared_ptr<SinkFlow> SinkFlow::Start(ComPtr<IDispatch> sink, std::u16string server, std::u16string source,
                                          HWND notify, UINT notifyMessage) {
  auto flow = std::make_shared<SinkFlow>(std::move(sink), std::move(server), std::move(source), notify, notifyMessage);
  if (!flow->wake_) return nullptr;
  // Carries a counted reference through the thread's void pointer. If no thread is made, the block
  // is freed here; otherwise ThreadStart frees it.
  auto block = std::make_unique<StartBlock>(StartBlock{flow});
  unsigned id = 0;
  flow->thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &SinkFlow::ThreadStart, block.get(), 0, &id)));
  if (!flow->thread_) return nullptr;
  block.release();  // the thread owns it now
  return flow;
}

SinkFlow::SinkFlow(ComPtr<IDispatch> sink, std::u16string server, std::u16string source, HWND notify,
                   UINT notifyMessage)
    : sink_(std::move(sink)),
      server_(std::move(server)),
      source_(std::move(source)),
      notify_(notify),
      notifyMessage_(notifyMessage) {
  wake_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

SinkFlow::~SinkFlow() = default;

// With 4096 unconfirmed, an item standing for 1 and then one standing for 10 are refused, and only
// the first reports episodeStarts. Once there is room, the next item gets a gap of 11 and the
// count returns to 0.
SinkFlow::Admission SinkFlow::Admit(std::uint64_t standsFor) {
  if (Full()) {
    RequestConfirmation();
    bool first = skipped_ == 0;
    skipped_ += standsFor;
    return {false, 0, first};
  }
  return {true, std::exchange(skipped_, 0), false};
}

void SinkFlow::Sent(HRESULT callResult) {
  if (ClientHasGone(callResult)) gone_.store(true);
  // fetch_add returns the old count, hence the + 1: with none confirmed, the 256th item makes the
  // request.
  if (sent_.fetch_add(1) + 1 - confirmed_.load() >= kConfirmEvery) RequestConfirmation();
}

void SinkFlow::RequestConfirmation() {
  // Only the change from false to true sets the event; while a question is pending, further
  // requests add nothing.
  if (!confirming_.exchange(true)) SetEvent(wake_.get());
}

void SinkFlow::Stop() {
  // The flag is set before the event, so the woken thread finds it.
  stopping_.store(true);
  SetEvent(wake_.get());
}

void SinkFlow::Join(DWORD ms) {
  if (thread_) WaitForSingleObject(thread_.get(), ms);
}

unsigned WINAPI SinkFlow::ThreadStart(void* param) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(param));
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::shared_ptr<SinkFlow> flow = std::move(block->flow);
  flow->Run();
  flow.reset();  // may release the sink: inside the apartment
  CoUninitialize();
  return 0;
}

void SinkFlow::Run() {
  while (WaitForSingleObject(wake_.get(), INFINITE) == WAIT_OBJECT_0) {
    // A client that does not answer in time is asked again: the question is harmless, and the answer that
    // finally comes confirms everything sent before it.
    while (!stopping_.load() && confirming_.load()) {
      // Read before the call, as the answer covers only what was sent earlier: if 300 were sent
      // now and 320 by the answer, 20 stay unconfirmed.
      std::uint64_t target = sent_.load();
      kel::Variant args[2] = {kel::Variant::Str(source_), kel::Variant::Str(server_)};
      kel::Variant answer;
      DISPPARAMS params{args, nullptr, 2, 0};
      HRESULT hr = sink_->Invoke(DISPID_OnGetClientID, IID_NULL, 0x400, DISPATCH_METHOD, &params, &answer, nullptr,
                                 nullptr);
      if (ClientHasGone(hr)) {
        gone_.store(true);
        PostMessageW(notify_, notifyMessage_, 0, 0);
        return;
      }
      if (hr == kCallTimedOut) continue;
      confirmed_.store(target);
      confirming_.store(false);
      // Requests made during the call set no event, because confirming_ was still true. With 256
      // confirmed and 600 sent, 344 remain, so the loop asks again at once.
      if (sent_.load() - confirmed_.load() >= kConfirmEvery) confirming_.store(true);
    }
    if (stopping_.load()) return;
  }
}

}  // namespace kel::loupe
