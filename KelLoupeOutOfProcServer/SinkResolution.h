#pragma once
// The question after a Connect, "which of you holds this id?" (OnGetClientID), put to every candidate sink at
// once, each on a thread of its own, so that a client that does not answer (stopped, busy, gone) costs only
// its own question's time-out and holds up neither the main thread nor the other sinks' answers. The first
// sink that answers with the id is the one; when every question has ended without that answer, nobody holds
// it.
//
// Threads: the main thread makes the resolution and reads its outcome; each question's thread writes its
// answer under mutex_ and then posts notifyMessage (both parameters 0) to notify. A question's thread holds
// the resolution until it ends, so the main thread may drop it at any time; Join waits for the threads at
// the server's end.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/win/Window.h"

namespace kel::loupe {

class SinkResolution : public std::enable_shared_from_this<SinkResolution> {
 public:
  // Asks every sink of sinks about id of server and source. Null when not one question could be asked.
  static std::shared_ptr<SinkResolution> Ask(LONG id, std::u16string server, std::u16string source,
                                             std::vector<ComPtr<IDispatch>> sinks, HWND notify, UINT notifyMessage);
  SinkResolution(LONG id, std::u16string server, std::u16string source, HWND notify, UINT notifyMessage);

  LONG Id() const { return id_; }
  // Whether the outcome is known: a sink claimed the id, or every question has ended.
  bool Decided() const;
  // Whether every question's thread is done with it.
  bool Ended() const;
  // The sink that claimed the id (null: none, so far or for good).
  ComPtr<IDispatch> Claimant() const;
  // Waits at most ms for every question's thread to end.
  void Join(DWORD ms);

 private:
  static unsigned WINAPI ThreadStart(void* param);
  void Question(const ComPtr<IDispatch>& sink);

  const LONG id_;
  const std::u16string server_;
  const std::u16string source_;
  const HWND notify_;
  const UINT notifyMessage_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t outstanding_ = 0;  // under mutex_
  ComPtr<IDispatch> claimant_;   // under mutex_
};

}  // namespace kel::loupe
