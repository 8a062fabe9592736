#pragma once
// The shared out-of-process server as loupe-tail's source of items: creates KelLoupe.KelLoupeOutOfProcServer
// (the bus starts the server when needed), advises a sink on it, connects, and answers the server's
// OnGetClientID with its id. The same members as PollClient, so the tool watches either way.
//
// Threads: the sink lives on a thread of its own (its own apartment, always serving), so the server's
// question "which id is yours?" can be answered even when it arrives before Connect has returned on the
// calling thread: the sink waits for that answer. The calling thread makes every call on the server;
// the sink's thread hands items over through a queue guarded by its mutex.
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "interfaces/KelLoupeLogItem.h"
#include "platform/com/ComPtr.h"

struct IKelLoupeOutOfProcServer;

namespace kel::tools {

class SharedSink;

class SharedClient {
 public:
  SharedClient();
  ~SharedClient();  // Disconnect()
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  HRESULT Create();
  // inProcess is not the server's to choose: it reads live pipes only. After the server has left (the
  // stream's end said so), creates it anew first: the bus starts a new one.
  HRESULT Connect(const std::u16string& server, const std::u16string& source, LONG inProcess);
  // After a failed Connect: what the server could tell of a pipe it did not open (what ssh said there).
  const std::string& PipeProblem() const { return pipeProblem_; }
  // Ends the subscription; the server object and the sink stay for the next Connect.
  HRESULT Disconnect();
  HRESULT WaitForLogItem(LONG ms, bool* ready);
  // The oldest item received; HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS) when none is waiting.
  HRESULT PollLogItem(ComPtr<IKelLoupeLogItem>* item);
  // Kept until Connect when it comes first (the server filters per ClientID).
  HRESULT SetFilter(const std::u16string& filter);
  HRESULT SendCommand(LONG command, const std::u16string& text, std::u16string* reply);

 private:
  void ServeSink(std::shared_ptr<SharedSink> sink);
  void Close();  // lets go of the server and ends the sink's thread

  ComPtr<IKelLoupeOutOfProcServer> server_;
  std::shared_ptr<SharedSink> state_;  // the sink's shared state (its COM object lives on the sink thread)
  std::thread sinkThread_;
  LONG id_ = 0;
  std::optional<std::u16string> filter_;
  std::string pipeProblem_;
};

}  // namespace kel::tools
