/*
 * Measures how many threads each further bound monitor adds to the process. RunThreadCount binds
 * one monitor as a warm-up, counts threads, binds the requested number through Watch and counts
 * again, with everything still open.
 */
#include "bench/inproc_threads.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "interfaces/KelLoupe.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Moniker.h"
#include "platform/win/PipeListener.h"
#include "platform/win/Text.h"
#include "protocol/LoupePipeNames.h"

namespace kel::bench {
namespace {

// Linux lists one folder here per live thread, and the iterator leaves out the dot entries.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Keeps both pipe ends open as long as the monitor; being last, the monitor is released first.
struct Watched {
  win::PipeListener listener;
  win::PipeConnection writer;
  ComPtr<IKelLoupe> monitor;
};

// The pipe must be listening before the monitor binds, and Accept then takes up its connection.
bool Watch(const std::u16string& source, Watched* w) {
  w->listener = win::PipeListener::Bind(loupe::BuildDataPipeName(u".", source));
  if (!w->listener.IsOpen()) return false;
  if (FAILED(CoGetObject((u"KelLoupeDll:" + source).c_str(), nullptr, IID_PPV_ARGS(w->monitor.Put())))) return false;
  DWORD error = 0;
  w->writer = w->listener.Accept(&error);
  return w->writer.IsOpen();
}

}  // namespace

bool RunThreadCount(int monitors) {
  // Whatever the process starts once, on its first bind, is not counted.
  Watched first;
  if (!Watch(u"First", &first)) {
    std::printf("Threads: the first monitor could not be bound\n");
    return false;
  }
  const std::size_t before = ThreadCount();
  // Lives past the second count, so no monitor is released before it.
  std::vector<Watched> watched(static_cast<std::size_t>(monitors));
  for (int i = 0; i < monitors; ++i) {
    if (!Watch(u"Source" + ToUtf16(std::to_string(i)), &watched[i])) {
      std::printf("Threads: monitor %d could not be bound\n", i);
      return false;
    }
  }
  const std::size_t after = ThreadCount();
  std::printf("Threads: %zu before %d more bound live monitors, %zu after: %.2f per monitor\n", before, monitors,
              after, static_cast<double>(after - before) / monitors);
  return true;
}

}  // namespace kel::bench
