/*
 * Times the steps an item passes through on its way to a sink, one after another in a single
 * process, and prints the time per item and the rate for each. One message is built up front and
 * reused by the stages that need one. Simple stages run through a shared timing loop, while the
 * pipe and window stages start helper threads and do the reading or pumping on the calling thread.
 * The stages are chained, so after the first failure the later ones are skipped. The two window
 * stages share static counters, which each resets before its threads start.
 */
#include "bench/inproc_breakdown.h"

#include <atomic>
#include <cstring>
#include <cstdio>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "outside/LogSource/LogSource.h"
#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "common/KelMethod.h"
#include "bench/inproc_protocol.h"
#include "bench/inproc_publisher.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/KelStreamBuffer.h"
#include "protocol/LogItemRebuild.h"
#include "platform/win/Event.h"
#include "platform/win/File.h"
#include "platform/win/UniqueHandle.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Semaphore.h"
#include "platform/win/Wait.h"
#include "platform/win/Window.h"

namespace kel::bench {
namespace {

constexpr std::uint64_t kRounds = 200000;

// Both figures come from the mean: 200000 rounds in 500000000 ns give 2500 ns per round, printed
// as 2.50 us/item and 400000 items/s. rounds must not be zero.
void Report(const char* stage, std::uint64_t rounds, std::uint64_t ns) {
  double per = static_cast<double>(ns) / static_cast<double>(rounds);
  std::printf("  %-58s %8.2f us/item  %10.0f items/s\n", stage, per / 1000.0, 1e9 / per);
}

// Times body over kRounds calls; false when any call fails.
bool Time(const char* stage, const std::function<bool()>& body) {
  std::uint64_t start = NowNs();
  // The call through std::function is part of every figure. A failure in any round abandons the
  // stage without printing a time.
  for (std::uint64_t i = 0; i < kRounds; ++i)
    if (!body()) {
      std::printf("  %-58s FAILED\n", stage);
      return false;
    }
  Report(stage, kRounds, NowNs() - start);
  return true;
}

// The delivery chain's hand-off alone: one thread releases the item semaphore, a second waits on it with the
// stop event and sends the window message, this thread pumps and handles it.
struct HandOff {
  // handled also tells the releasing thread in TimeSemaphoreAndSend how far it may run ahead,
  // hence the atomic. target is set and read on the thread that owns the window, so it can be
  // plain.
  static inline std::atomic<std::uint64_t> handled{0};
  static inline std::uint64_t target = 0;
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg != WM_RECEIVE_LOGITEM) return DefWindowProcW(hwnd, msg, wParam, lParam);
    // fetch_add returns the old value, so adding 1 gives this message's ordinal. Testing for
    // equality posts the quit once per stage, to the thread running Pump.
    if (handled.fetch_add(1, std::memory_order_seq_cst) + 1 == target) PostQuitMessage(0);
    return 0;
  }
};

HWND MakeWindow() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &HandOff::Proc;
  wc.lpszClassName = u"KelInprocBenchWindow";
  RegisterClassExW(&wc);
  return CreateWindowExW(0, wc.lpszClassName, u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

void Pump() {
  // Messages sent from another thread are handled inside GetMessageW and not returned by it, so
  // the window procedure runs while this loop waits. WM_QUIT (0) and an error (-1) both end the
  // loop.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

bool TimeSendMessage(HWND window) {
  HandOff::handled = 0;
  HandOff::target = kRounds;
  std::uint64_t start = NowNs();
  // The sender has to be a second thread: SendMessageW to a window of the calling thread calls its
  // procedure directly, with no switch between threads to measure.
  std::thread sender([&] {
    for (std::uint64_t i = 0; i < kRounds; ++i) SendMessageW(window, WM_RECEIVE_LOGITEM, 0, 0);
  });
  Pump();
  sender.join();
  Report("SendMessage round trip to the pumping thread", kRounds, NowNs() - start);
  return true;
}

bool TimeSemaphoreAndSend(HWND window) {
  HandOff::handled = 0;
  HandOff::target = kRounds;
  // The maximum of 1024 must stay at or above kWindow (1000). The releasing thread keeps at most
  // kWindow items unhandled, so the count cannot pass the limit; a refused release would lose an
  // item and leave Pump waiting for target.
  win::UniqueHandle semaphore(CreateSemaphoreW(nullptr, 0, 1024, nullptr));
  win::UniqueHandle stop(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  std::uint64_t start = NowNs();
  std::thread delivery([&] {
    // With several objects signalled the lowest index is reported, so stop goes first. The loop
    // goes on for the semaphore's index alone, which means that a failed wait ends it too.
    HANDLE waits[2] = {stop.get(), semaphore.get()};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
      SendMessageW(window, WM_RECEIVE_LOGITEM, 0, 0);
  });
  std::thread reader([&] {
    for (std::uint64_t i = 0; i < kRounds; ++i) {
      while (i - HandOff::handled.load() >= kWindow) std::this_thread::yield();
      ReleaseSemaphore(semaphore.get(), 1, nullptr);
    }
  });
  Pump();
  // The clock is read before the threads are joined, so shutting them down is not charged to the
  // items.
  std::uint64_t ns = NowNs() - start;
  reader.join();
  SetEvent(stop.get());
  delivery.join();
  Report("semaphore -> delivery thread -> SendMessage -> handler", kRounds, ns);
  return true;
}

// Reads the data pipe of a source in this process, which a second thread feeds within the window; with
// rebuild set, every message is also rebuilt into an item and released, as the monitor's reader does.
bool TimeReader(const std::vector<BYTE>& message, bool rebuild) {
  logsource::LogSourceOptions options;
  options.source = u"BenchBreakdown";
  logsource::LogSource source(options);
  // The source is started before its pipe is opened, and publishing begins once ReaderCount shows
  // this end connected, so the first message already has a reader.
  if (FAILED(source.Start())) return false;
  win::UniqueHandle pipe(CreateFileW(source.DataPipeName().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
  if (!pipe) return false;
  while (source.ReaderCount() == 0) std::this_thread::yield();
  // Messages consumed so far, stored by this thread after each read; the publishing thread spins
  // while it is kWindow ahead of it.
  std::atomic<std::uint64_t> read{0};
  std::thread publisher([&] {
    for (std::uint64_t i = 0; i < kRounds; ++i) {
      while (i - read.load() >= kWindow) std::this_thread::yield();
      source.Publish(std::span<const BYTE>(message));
    }
  });
  KelErrorContext ctx(CLSID_KelLoupe, u"Breakdown");
  BYTE buffer[1024];
  bool ok = true;
  loupe::LogItemRebuilder rebuilder;
  std::uint64_t start = NowNs();
  for (std::uint64_t i = 0; i < kRounds && ok; ++i) {
    DWORD n = 0;
    // One read must yield exactly one whole message. Any other size ends the loop as a failure.
    if (!ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr) || n != message.size()) ok = false;
    if (ok && rebuild) {
      // The LogItemRebuilder stage in RunBreakdown does not call Refresh, so this figure includes
      // its cost and that one does not.
      rebuilder.Refresh();
      ok = SUCCEEDED(KelMethod(ctx, [&] { return rebuilder.Rebuild(ctx, buffer, n) ? S_OK : E_FAIL; }));
    }
    read.store(i + 1);
  }
  std::uint64_t ns = NowNs() - start;
  read.store(kRounds + kWindow);
  publisher.join();
  if (!ok) {
    std::printf("  reader FAILED\n");
    return false;
  }
  Report(rebuild ? "reader thread alone: ReadFile + rebuild + release" : "ReadFile per message on the data pipe",
         kRounds, ns);
  return true;
}

}  // namespace

bool RunBreakdown() {
  std::size_t offset = 0;
  const std::vector<BYTE> message = BuildItemMessage(&offset);
  if (message.empty()) return false;
  const BYTE* bytes = message.data();
  const ULONG size = static_cast<ULONG>(message.size());
  KelErrorContext ctx(CLSID_KelLoupe, u"Breakdown");
  std::printf("Stages of the monitor's path, %zu-byte item, %llu rounds each, in one process:\n", message.size(),
              static_cast<unsigned long long>(kRounds));

  bool ok = Time("CoCreateInstance(KelStreamBuffer) + Release", [&] {
    ComPtr<IKelStreamBuffer> b;
    return SUCCEEDED(CoCreateInstance(CLSID_KelStreamBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(b.Put())));
  });
  CLSID clsid;
  // The message begins with its class id, which is copied out of the byte buffer into a proper
  // CLSID.
  std::memcpy(&clsid, bytes, sizeof clsid);
  ok = ok && Time("IsLogItemClass (registry generation + cache)", [&] { return loupe::IsLogItemClass(clsid); });
  ComPtr<IKelStreamBuffer> buffer;
  ComPtr<IStream> stream;
  ok = ok && SUCCEEDED(CoCreateInstance(CLSID_KelStreamBuffer, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_PPV_ARGS(buffer.Put()))) &&
       SUCCEEDED(buffer.As(&stream));
  ok = ok && Time("OleLoadFromStream (item created + loaded) + Release", [&] {
    // A load reads on from the stream's current position, so the bytes are handed over again
    // before each one. buffer and stream are two interfaces of the same object.
    buffer->SetBuffer(bytes, size);
    // Declared inside the body so that releasing the item falls within the timed round.
    ComPtr<IKelLoupeLogItem> item;
    return SUCCEEDED(OleLoadFromStream(stream.get(), IID_IKelLoupeLogItem, item.PutVoid()));
  });
  ok = ok && Time("RebuildLogItem (one message on its own) + Release", [&] {
    return SUCCEEDED(KelMethod(ctx, [&] { return loupe::RebuildLogItem(ctx, bytes, size) ? S_OK : E_FAIL; }));
  });
  // One rebuilder serves every round, so constructing it is not part of the figure.
  loupe::LogItemRebuilder rebuilder;
  ok = ok && Time("LogItemRebuilder (the reader's per-item work) + Release", [&] {
    return SUCCEEDED(KelMethod(ctx, [&] { return rebuilder.Rebuild(ctx, bytes, size) ? S_OK : E_FAIL; }));
  });
  ComPtr<IKelLoupeLogItem> item;
  ok = ok && SUCCEEDED(KelMethod(ctx, [&] {
         item = loupe::RebuildLogItem(ctx, bytes, size);
         return S_OK;
       }));
  ok = ok && Time("the sink's work: QueryInterface + get_Description + parse", [&] {
    ComPtr<IKelLoupeLogItem> seen;
    if (FAILED(item->QueryInterface(IID_PPV_ARGS(seen.Put())))) return false;
    Bstr description;
    if (FAILED(seen->get_Description(description.Put()))) return false;
    // The message is not patched in this process, so its sequence digits are still the zeros of
    // kStampTemplate and must parse to 0.
    return ParseHex(description.get() + kSeqChar) == 0;
  });
  ok = ok && TimeReader(message, false);
  ok = ok && TimeReader(message, true);
  // Created on the calling thread, because that is the one that pumps. This happens even after a
  // failed stage, so the cleanup below tests the window and not ok.
  HWND window = MakeWindow();
  ok = ok && window && TimeSendMessage(window);
  ok = ok && TimeSemaphoreAndSend(window);
  if (window) DestroyWindow(window);
  return ok;
}

}  // namespace kel::bench
