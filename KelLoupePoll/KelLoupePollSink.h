#pragma once
// The poll adapter's event sink: answers the monitor's OnReceiveLogItem (DISPID 1) by queueing the item and
// OnGetFilter (DISPID 2) with the filter text; nothing else. One sink per connection; it is called on the
// worker thread that bound the monitor.
#include <memory>
#include <mutex>

#include "platform/com/Dispatch.h"
#include "platform/com/Object.h"
#include "interfaces/KelLoupeEventSink.h"
#include "KelLoupePoll/PollQueue.h"

namespace kel::loupe {

class KelLoupePollSink final : public KelLoupeEventSink<KelLoupePollSink> {
 public:
  explicit KelLoupePollSink(std::shared_ptr<PollQueue> queue) : queue_(std::move(queue)) {}

  // Items delivered after this are dropped: the connection is over even if the monitor still calls.
  void Close();

  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

 private:
  std::shared_ptr<PollQueue> Queue();
  HRESULT OnReceiveLogItem(DISPPARAMS* params);
  HRESULT OnGetFilter(DISPPARAMS* params, VARIANT* result);

  std::mutex lock_;
  std::shared_ptr<PollQueue> queue_;
};

}  // namespace kel::loupe
