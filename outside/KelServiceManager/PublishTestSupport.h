#pragma once
// Watching a published record source from a test, through the poll adapter and a real in-process monitor,
// and reading the error log file back.
// Needs the kit's components and libKelLoupe.so / libKelLoupePoll.so registered in the test's world.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/KelLoupeLogItem.h"
#include "outside/KelServiceManager/Json.h"
#include "interfaces/KelLoupePoll.h"
#include "platform/com/ComPtr.h"

namespace kel::test {

class SourceWatcher {
 public:
  // Connects to the local source once it serves its pipe (waiting up to 10 s for that). Connect's result.
  HRESULT Connect(std::u16string_view source);
  // A reader counts from when the source has accepted it, not when it opened the pipe: publishes numbered
  // markers through `publish` until one arrives, then one last marker, and takes everything up to it.
  // Afterwards every published item reaches this watcher. False when no marker came within 10 s.
  bool Synchronize(const std::function<void(const std::u16string& description)>& publish);
  // The next item within ms, or null.
  ComPtr<IKelLoupeLogItem> Next(DWORD ms = 10000);
  // Every item up to the one described as sentinel (not included); stops with what it has after 10 s
  // without an item (and fails the test).
  std::vector<ComPtr<IKelLoupeLogItem>> Until(std::u16string_view sentinel);

 private:
  ComPtr<IKelLoupePoll> poll_;
};

// Every property of an item, read through its interface; null texts read as empty, parameter values as text.
struct ItemFields {
  SHORT severity = 0, category = 0, code = 0;
  LONG code32 = 0, resultCode = 0, line = 0;
  DATE time = 0;
  std::u16string server, source, function, file, description, iid, clsid;
  std::vector<std::pair<std::u16string, std::u16string>> parameters;
};
ItemFields FieldsOf(IKelLoupeLogItem* item);
std::u16string DescriptionOf(IKelLoupeLogItem* item);
// Whether a process serves the local source's data pipe now.
bool SourceIsServed(std::u16string_view source);
// Every record of the error log file, in order (a line that does not parse fails the test).
std::vector<errorlog::JsonValue> LogRecords(const std::filesystem::path& file);
// The description of a record's first entry; empty without one.
std::string FirstDescription(const errorlog::JsonValue& record);

}  // namespace kel::test
