#pragma once
// The shared out-of-process server as loupe-tail's source of items: creates KelLoupe.KelLoupeOutOfProcServer
// (the bus starts the server when needed), advises a sink on it, connects, and answers the server's
// OnGetClientID with its id. The same members as PollClient, so the tool watches either way.
//
// Threads: items arrive on the thread that created the client, while WaitForLogItem serves its incoming
// calls; SendCommand may come from another thread. The queue is guarded by its mutex.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "interfaces/KelLoupeLogItem.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"

struct IKelLoupeOutOfProcServer;

namespace kel::tools {

class SharedSink;

class SharedClient {
 public:
  SharedClient();
  ~SharedClient();
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  HRESULT Create();
  // inProcess is not the server's to choose: it reads live pipes only.
  HRESULT Connect(const std::u16string& server, const std::u16string& source, LONG inProcess);
  HRESULT Disconnect();
  HRESULT WaitForLogItem(LONG ms, bool* ready);
  // The oldest item received; HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS) when none is waiting.
  HRESULT PollLogItem(ComPtr<IKelLoupeLogItem>* item);
  // Kept until Connect when it comes first (the server filters per ClientID).
  HRESULT SetFilter(const std::u16string& filter);
  HRESULT SendCommand(LONG command, const std::u16string& text, std::u16string* reply);

 private:
  ComPtr<IKelLoupeOutOfProcServer> server_;
  ComPtr<SharedSink> sink_;
  DWORD cookie_ = 0;
  LONG id_ = 0;
  std::optional<std::u16string> filter_;
};

}  // namespace kel::tools
