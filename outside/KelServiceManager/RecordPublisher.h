#pragma once
// Publishes the records of a started service manager as log items, on a log source named after the last
// component of the executable's registry key ("Software\Tessaly\LoupeLogger" publishes on LoupeLogger).
// One per process, made by Start and ended by Stop; LogError publishes through it from any thread.
#include <memory>
#include <string>
#include <string_view>

#include "outside/LogSource/LogSource.h"
#include "interfaces/KelErrorInfo.h"

namespace kel::servicemanager {

class RecordPublisher {
 public:
  // The source name for a registry key: its last component; empty when the key has none.
  static std::u16string SourceNameOf(std::u16string_view registryKey);

  // Opens the source. S_OK, or why it could not be opened (E_ACCESSDENIED when another live process serves
  // a source of that name); nothing is published then.
  static HRESULT Open(std::u16string_view sourceName, std::unique_ptr<RecordPublisher>* out);

  // Readers get what was queued for them (up to two seconds), then the end of the pipe.
  ~RecordPublisher();
  RecordPublisher(const RecordPublisher&) = delete;
  RecordPublisher& operator=(const RecordPublisher&) = delete;

  // Maps the record (RecordToLogItem) and publishes it. A record whose item does not fit one data-pipe
  // message is published with its texts cut, and at last without its properties. The thread's error object
  // is left as it was. Any thread.
  HRESULT Publish(IKelErrorRecord* record);

  // Ends serving at once, readers drained as at destruction, though a LogError on another thread may still
  // hold this publisher: what it publishes afterwards reaches no reader. Called by Stop.
  void Close() { source_.Stop(); }

  const std::u16string& SourceName() const { return sourceName_; }

 private:
  explicit RecordPublisher(std::u16string sourceName);
  HRESULT PublishFitted(IKelErrorRecord* record);

  std::u16string sourceName_;
  logsource::LogSource source_;
};

}  // namespace kel::servicemanager
