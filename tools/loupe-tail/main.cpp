// loupe-tail [options] [SERVER/]SOURCE: watches a log source from the command line through the KelLoupe.Poll
// adapter, the way a script would, and prints every item as it arrives (see kTailUsage).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/com/Apartment.h"
#include "platform/com/HResult.h"
#include "protocol/LoupePipeNames.h"
#include "tools/loupe-tail/ItemFields.h"
#include "tools/loupe-tail/ItemFormat.h"
#include "tools/loupe-tail/PollClient.h"
#include "tools/loupe-tail/TailOptions.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "platform/win/Wait.h"

namespace {

using namespace kel;
using namespace kel::tools;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUnbound = 2;
constexpr LONG kSliceMs = 100;  // how soon Ctrl-C is noticed while waiting

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

void InstallSignals() {
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// What the monitor opens for this command line: the data pipe, or the recorded file to play.
std::string Target(const TailOptions& o) {
  if (o.playFolder) {
    return "playback file " + *o.playFolder + "/" + ToUtf8(o.server) + "_" + ToUtf8(o.source) + "_" +
           std::to_string(o.playFile);
  }
  return "pipe " + ToUtf8(loupe::BuildDataPipeName(o.server, o.source));
}

HRESULT ConnectWithRetry(PollClient& client, const TailOptions& o) {
  ULONGLONG deadline = GetTickCount64() + o.waitSourceMs;
  for (;;) {
    HRESULT hr = client.Connect(o.server, ConnectSource(o), o.inProcess);
    if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || gStop || GetTickCount64() >= deadline) return hr;
    Sleep(50);
  }
}

std::string Format(const TailOptions& o, const ItemFields& fields) {
  switch (o.format) {
    case OutputFormat::Json: return FormatJson(fields) + "\n";
    case OutputFormat::Csv: return FormatCsv(fields) + kCsvLineEnd;
    case OutputFormat::Text: break;
  }
  return FormatText(fields) + "\n";
}

// false once standard output is gone (a closed pipe): nothing more can be shown.
bool Write(const std::string& text) { return std::fwrite(text.data(), 1, text.size(), stdout) == text.size(); }

int Watch(PollClient& client, const TailOptions& o) {
  if (o.recordFolder) {
    std::fprintf(stderr, "loupe-tail: recording %s into %s; Ctrl-C stops\n", ToUtf8(o.source).c_str(),
                 o.recordFolder->c_str());
  }
  if (o.format == OutputFormat::Csv && !Write(CsvHeader() + kCsvLineEnd)) return kExitDone;
  std::uint64_t shown = 0;
  ULONGLONG lastArrival = GetTickCount64();
  while (!gStop) {
    LONG slice = kSliceMs;
    if (o.timeoutMs) {
      ULONGLONG waited = GetTickCount64() - lastArrival;
      if (waited >= *o.timeoutMs) {
        std::fflush(stdout);
        std::fprintf(stderr, "loupe-tail: no item from %s within %u ms\n", ToUtf8(o.source).c_str(), *o.timeoutMs);
        return kExitFailed;
      }
      slice = static_cast<LONG>(std::min<ULONGLONG>(slice, *o.timeoutMs - waited));
    }
    bool ready = false;
    HRESULT hr = client.WaitForLogItem(slice, &ready);
    if (FAILED(hr)) {
      std::fprintf(stderr, "loupe-tail: WaitForLogItem failed: %s\n", DescribeHResult(hr).c_str());
      return kExitFailed;
    }
    if (!ready) continue;
    lastArrival = GetTickCount64();
    // Everything queued goes out before one flush.
    ComPtr<IKelLoupeLogItem> item;
    while (!gStop && SUCCEEDED(client.PollLogItem(&item))) {
      ItemFields fields;
      hr = ReadItemFields(item.get(), &fields);
      if (FAILED(hr)) {
        std::fprintf(stderr, "loupe-tail: an item could not be read: %s\n", DescribeHResult(hr).c_str());
        continue;
      }
      if (!Write(Format(o, fields))) return kExitDone;
      if (o.count && ++shown >= o.count) {
        std::fflush(stdout);
        return kExitDone;
      }
    }
    if (std::fflush(stdout) != 0) return kExitDone;
  }
  return kExitDone;
}

int Run(const TailOptions& o) {
  PollClient client;
  HRESULT hr = client.Create();
  if (FAILED(hr)) {
    std::fprintf(stderr, "loupe-tail: cannot create KelLoupe.Poll (is the kit registered with kelregsvr?): %s\n",
                 DescribeHResult(hr).c_str());
    return kExitUnbound;
  }
  if (o.filter && FAILED(hr = client.SetFilter(*o.filter))) {
    std::fprintf(stderr, "loupe-tail: the filter was refused: %s\n", DescribeHResult(hr).c_str());
    return kExitFailed;
  }
  hr = ConnectWithRetry(client, o);
  if (FAILED(hr)) {
    if (hr == E_INVALIDARG) {
      std::fprintf(stderr, "loupe-tail: cannot watch %s: the display name would be longer than 127 characters\n",
                   ToUtf8(o.source).c_str());
    } else {
      std::fprintf(stderr, "loupe-tail: cannot watch %s: %s: %s\n", ToUtf8(o.source).c_str(), Target(o).c_str(),
                   DescribeHResult(hr).c_str());
    }
    return kExitUnbound;
  }
  int code = kExitDone;
  if (o.sendCommand) {
    std::u16string reply;
    hr = client.SendCommand(*o.sendCommand, o.sendText, &reply);
    std::printf("reply: %s\nresult: %s\n", ToUtf8(reply).c_str(), DescribeHResult(hr).c_str());
    std::fflush(stdout);
    code = SUCCEEDED(hr) ? kExitDone : kExitFailed;
  } else {
    code = Watch(client, o);
  }
  client.Disconnect();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto options = ParseTailOptions(std::vector<std::string>(argv + 1, argv + argc), &why);
  if (!options) {
    std::fprintf(stderr, "loupe-tail: %s\n%s", why.c_str(), kTailUsage);
    return kExitFailed;
  }
  if (options->help) {
    std::fputs(kTailUsage, stdout);
    return kExitDone;
  }
  InstallSignals();
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    std::fprintf(stderr, "loupe-tail: COM: %s\n", DescribeHResult(hr).c_str());
    return kExitFailed;
  }
  int code = Run(*options);
  CoUninitialize();
  return code;
}
