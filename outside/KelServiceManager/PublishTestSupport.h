#pragma once
// Watching a published record source from a test, through the poll adapter and a real in-process monitor.
// Needs the kit's components and libKelLoupe.so / libKelLoupePoll.so registered in the test's world.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/KelLoupeLogItem.h"
#include "interfaces/KelLoupePoll.h"
#include "platform/com/ComPtr.h"

namespace kel::test {

class SourceWatcher {
 public:
  // Connects to the local source (waiting up to 10 s for it to appear). S_OK or the last Connect's result.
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

std::u16string DescriptionOf(IKelLoupeLogItem* item);
std::u16string TextOf(IKelLoupeLogItem* item, HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*get)(BSTR*));
// Every parameter's name and value as text.
std::vector<std::pair<std::u16string, std::u16string>> ParametersOf(IKelLoupeLogItem* item);

}  // namespace kel::test
