// loupe-tail [options] [SERVER/]SOURCE: watches a log source from the command line through the KelLoupe.Poll
// adapter, the way a script would, and prints every item as it arrives (see kTailUsage).
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/FilterRecord.h"
#include "common/LogColumns.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/HResult.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/PipeName.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"
#include "platform/win/Wait.h"
#include "protocol/LoupePipeNames.h"
#include "tools/cli/Color.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/Output.h"
#include "tools/cli/PipeText.h"
#include "tools/cli/TerminalText.h"
#include "tools/loupe-tail/ItemFields.h"
#include "tools/loupe-tail/ItemFormat.h"
#include "tools/loupe-tail/JournalOut.h"
#include "tools/cli/TimeBound.h"
#include "tools/loupe-tail/PollClient.h"
#include "tools/loupe-tail/SharedClient.h"
#include "tools/loupe-tail/SshHint.h"
#include "tools/loupe-tail/TailOptions.h"

namespace {

using namespace kel;
using namespace kel::tools;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUnbound = 2;
constexpr int kExitStreamEnded = 3;
constexpr LONG kSliceMs = 100;  // how soon Ctrl-C is noticed while waiting
constexpr DWORD kSendTimeoutMs = 5000;  // --send without --timeout

volatile sig_atomic_t gStop = 0;  // the signal that asked the tool to end, or 0
void OnSignal(int signal) { gStop = signal; }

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
    return "playback file " + *o.playFolder + "/" + ToUtf8(loupe::RecordFileServer(o.server)) + "_" + ToUtf8(o.source) + "_" +
           std::to_string(o.playFile);
  }
  return cli::PipeText(loupe::BuildDataPipeName(o.server, o.source));
}

// Keeps trying while the source is not running, for at most waitMs (INFINITE: until Ctrl-C).
HRESULT ConnectWithRetry(auto& client, const TailOptions& o, DWORD waitMs) {
  ULONGLONG deadline = GetTickCount64() + waitMs;
  for (;;) {
    HRESULT hr = client.Connect(o.server, ConnectSource(o), o.inProcess);
    if (hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || gStop) return hr;
    if (waitMs != INFINITE && GetTickCount64() >= deadline) return hr;
    Sleep(50);
  }
}

std::string Format(const TailOptions& o, bool colour, const ItemFields& fields) {
  switch (o.format) {
    case OutputFormat::Json:
      return FormatJson(fields, win::IsLocalServer(o.server) ? JsonTime::WithLocalOffset : JsonTime::AsWritten) + "\n";
    case OutputFormat::Csv: return FormatCsv(fields) + loupe::kLogLineEnd;
    case OutputFormat::JournalExport: return JournalExportEntry(JournalFieldsOf(fields), cli::UnixMicroseconds(fields.time));
    case OutputFormat::Journal: return std::string();
    case OutputFormat::Text: break;
  }
  std::string line = FormatText(fields);
  return (colour ? cli::ColorBySeverity(std::move(line), fields.severity) : line) + "\n";
}

// Why a source cannot be watched, with what the user can do about it when the failure says.
// openerSaid: what the process that opened the pipe (the shared server) could tell of it.
std::string WhyUnwatchable(const TailOptions& o, HRESULT hr, const std::string& openerSaid) {
  std::string why = Target(o) + ": " + DescribeHResult(hr);
  if (!o.playFolder && (hr & 0xFFFF0000) == 0x80070000) {
    std::string problem = win::DescribePipeProblem(loupe::BuildDataPipeName(o.server, o.source), hr & 0xFFFF);
    if (problem.empty()) problem = openerSaid;
    if (std::string hint = SshHint(problem, ToUtf8(o.server)); !hint.empty()) problem += "; " + hint;
    if (!problem.empty()) why += " (" + cli::TerminalSafe(problem) + ")";
  }
  if (hr == MK_E_SYNTAX || hr == REGDB_E_CLASSNOTREG) {
    why += " (is the kit registered with kelregsvr? the display name scheme ";
    why += o.inProcess ? "KelLoupeDll: comes from libKelLoupe.so)" : "KelLoupe: is not registered)";
  }
  return why;
}

// The files a recording of this command line writes (_0 first, then _3 ... _21 as the hours pass); the
// first of them that exists already, or empty.
std::string ExistingRecording(const TailOptions& o) {
  std::string stem = *o.recordFolder + "/" + ToUtf8(loupe::RecordFileServer(o.server)) + "_" + ToUtf8(o.source) + "_";
  for (int n = 0; n <= 21; n += 3) {
    std::error_code ec;
    if (std::filesystem::exists(stem + std::to_string(n), ec)) return stem + std::to_string(n);
  }
  return {};
}

// Whether a failed reconnect may be a passing outage, a network's or the far host's, that --retry rides out.
bool IsOutage(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_BAD_NETPATH) || hr == HRESULT_FROM_WIN32(ERROR_BROKEN_PIPE) ||
         hr == HRESULT_FROM_WIN32(ERROR_PIPE_BUSY) || hr == HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
}

// --retry after a live stream ended: waits for the source to come back until Ctrl-C. A local source not
// running yet is looked for every 50 ms. An outage, or a remote source not running yet (each look is an ssh
// session), is tried again after a pause that doubles from 1 s up to 30 s, with one line on stderr each time
// its reason changes.
HRESULT Reconnect(auto& client, const TailOptions& o) {
  constexpr DWORD kFirstPauseMs = 1000, kLongestPauseMs = 30000;
  const bool remote = win::IsRemotePipePath(loupe::BuildDataPipeName(o.server, o.source));
  DWORD pause = kFirstPauseMs;
  std::string said;
  for (;;) {
    HRESULT hr =
        remote ? client.Connect(o.server, ConnectSource(o), o.inProcess) : ConnectWithRetry(client, o, INFINITE);
    if (gStop || !(IsOutage(hr) || (remote && hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)))) return hr;
    std::string why = WhyUnwatchable(o, hr, client.PipeProblem());
    if (why != said) {
      std::fprintf(stderr, "loupe-tail: %s is not back yet: %s; trying again, at most every %u s\n",
                   ToUtf8(o.source).c_str(), why.c_str(), kLongestPauseMs / 1000);
      said = why;
    }
    for (ULONGLONG until = GetTickCount64() + pause; !gStop && GetTickCount64() < until;) Sleep(kSliceMs);
    pause = std::min(pause * 2, kLongestPauseMs);
  }
}

// A write past the process's file size limit says so; the limit's size and the knob that sets it are what
// the user needs next.
std::string FileSizeLimitNote(HRESULT result) {
  rlimit limit{};
  if (result != HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) || getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return {};
  }
  return "; the file size limit (ulimit -f) is " + std::to_string(limit.rlim_cur) + " bytes";
}

int Watch(auto& client, const TailOptions& o, cli::Output& out) {
  if (o.format == OutputFormat::Journal) {
    if (std::string problem = JournalProblem(); !problem.empty()) {
      std::fprintf(stderr, "loupe-tail: %s\n", problem.c_str());
      return kExitFailed;
    }
  }
  if (o.recordFolder) {
    // The first file's full name, as the monitor makes it: where to look for the recording.
    std::string folder = *o.recordFolder;
    if (folder.empty() || folder.back() != '/') folder += '/';
    std::fprintf(stderr, "loupe-tail: recording %s into %s%s_%s_0 (the next files _3, _6 ... _21 every 3 hours); "
                 "Ctrl-C stops\n", ToUtf8(o.source).c_str(), folder.c_str(),
                 ToUtf8(loupe::RecordFileServer(o.server)).c_str(), ToUtf8(o.source).c_str());
  }
  if (o.format == OutputFormat::Csv && !out.Write(CsvHeader() + loupe::kLogLineEnd)) return kExitDone;
  bool colour = o.format == OutputFormat::Text && cli::UseColor(o.color, 1);
  std::optional<ItemGrep> grep;
  if (o.grep) grep.emplace(*o.grep, o.grepCase);
  std::uint64_t shown = 0;
  ULONGLONG lastArrival = GetTickCount64();
  while (!gStop) {
    LONG slice = kSliceMs;
    if (o.timeoutMs) {
      ULONGLONG waited = GetTickCount64() - lastArrival;
      if (waited >= *o.timeoutMs) {
        out.Flush();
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
      // What the kit says of the stream is always shown; the user's choice applies to the source's items.
      if (!IsStatusItem(fields)) {
        if (o.until && fields.time > *o.until) {
          out.Flush();
          return kExitDone;
        }
        if ((o.since && fields.time < *o.since) || (grep && !grep->Matches(fields))) continue;
      }
      // A recording prints nothing: its end, the only item it gets, is said on stderr below.
      if (o.format == OutputFormat::Journal) {
        if (int rc = SendToJournal(JournalFieldsOf(fields)); rc < 0) {
          std::fprintf(stderr, "loupe-tail: the journal does not take the items of %s: %s\n", ToUtf8(o.source).c_str(),
                       std::strerror(-rc));
          return kExitFailed;
        }
      } else if (!o.recordFolder && !out.Write(Format(o, colour, fields))) {
        return kExitDone;
      }
      if (auto result = EndOfStreamResult(fields)) {
        // Nothing follows the monitor's end-of-stream item: say why, and end.
        out.Flush();
        std::fprintf(stderr, "loupe-tail: the stream of %s ended: %s (%s)%s\n", ToUtf8(o.source).c_str(),
                     fields.description ? cli::TerminalSafe(ToUtf8(*fields.description)).c_str() : "",
                     DescribeHResult(*result).c_str(), o.recordFolder ? FileSizeLimitNote(*result).c_str() : "");
        return o.playFolder && SUCCEEDED(*result) ? kExitDone : kExitStreamEnded;
      }
      if (o.count && ++shown >= o.count) {
        out.Flush();
        return kExitDone;
      }
    }
    if (!out.Flush()) return kExitDone;
  }
  return kExitDone;
}

// The exchange runs on a thread of its own so that a source which holds the connection without replying
// cannot hold the tool: after the time-out the tool says so and ends, leaving that thread behind.
int Send(auto& client, const TailOptions& o, cli::Output& out) {
  struct Answer {
    HRESULT hr = E_FAIL;
    std::u16string reply;
  };
  DWORD limit = o.timeoutMs.value_or(kSendTimeoutMs);
  // The monitor's exchange would otherwise give up at the platform's own reply bound, whatever was asked. That
  // bound ends a second after the tool's own, so that the tool decides and says so (both at once raced). The
  // shared server's exchange runs in its process, under its bound.
  constexpr DWORD kPlatformLaterMs = 1000;
  win::SetPipeReplyTimeoutMs(limit >= NMPWAIT_WAIT_FOREVER - kPlatformLaterMs ? NMPWAIT_WAIT_FOREVER
                                                                              : limit + kPlatformLaterMs);
  std::promise<Answer> promise;
  std::future<Answer> answer = promise.get_future();
  std::thread([&client, &o, promise = std::move(promise)]() mutable {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Answer a;
    a.hr = client.SendCommand(*o.sendCommand, o.sendText, &a.reply);
    promise.set_value(std::move(a));
    CoUninitialize();
  }).detach();
  if (answer.wait_for(std::chrono::milliseconds(limit)) != std::future_status::ready) {
    std::fprintf(stderr, "loupe-tail: no reply to command %d from %s within %u ms (--timeout sets the limit)\n",
                 static_cast<int>(*o.sendCommand), ToUtf8(o.source).c_str(), limit);
    std::fflush(stderr);
    std::_Exit(kExitFailed);  // the exchange's thread is still inside the call; nothing may be torn down
  }
  Answer a = answer.get();
  out.Write("reply: " + cli::TerminalSafe(ToUtf8KeepingBytes(a.reply)) + "\nresult: " + DescribeHResult(a.hr) + "\n");
  out.Flush();
  return SUCCEEDED(a.hr) ? kExitDone : kExitFailed;
}

// client: a PollClient, or with --shared a SharedClient; progId names what it creates, and registration how
// that is registered.
int Run(auto& client, const char* progId, const char* registration, const TailOptions& o, cli::Output& out) {
  HRESULT hr = client.Create();
  if (FAILED(hr)) {
    if (std::string problem = win::RegistryProblem(); !problem.empty()) {
      std::fprintf(stderr, "loupe-tail: cannot create %s: %s\n", progId, problem.c_str());
    } else {
      std::string detail = ToUtf8(com::LastActivationMessage());
      std::fprintf(stderr, "loupe-tail: cannot create %s (is %s?): %s%s%s\n", progId, registration,
                   DescribeHResult(hr).c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    return kExitUnbound;
  }
  if (o.filter) {
    // The monitor reads any text; the user learns here what of it it reads otherwise than it looks.
    for (const std::string& warning : loupe::FilterTextWarnings(*o.filter))
      std::fprintf(stderr, "loupe-tail: filter: %s\n", cli::TerminalSafe(warning).c_str());
  }
  if (o.filter && FAILED(hr = client.SetFilter(*o.filter))) {
    std::fprintf(stderr, "loupe-tail: the filter was refused: %s\n", DescribeHResult(hr).c_str());
    return kExitFailed;
  }
  if (o.recordFolder && !o.overwrite) {
    if (std::string existing = ExistingRecording(o); !existing.empty()) {
      std::fprintf(stderr, "loupe-tail: %s exists; --overwrite lets the recording replace it\n",
                   cli::TerminalSafe(existing).c_str());
      return kExitUnbound;
    }
  }
  hr = ConnectWithRetry(client, o, o.waitSourceMs);
  if (FAILED(hr) && gStop) return kExitDone;
  if (FAILED(hr)) {
    if (hr == E_INVALIDARG) {
      std::fprintf(stderr, "loupe-tail: cannot watch %s: the display name would be longer than 127 characters\n",
                   ToUtf8(o.source).c_str());
    } else {
      std::fprintf(stderr, "loupe-tail: cannot watch %s: %s\n", ToUtf8(o.source).c_str(), WhyUnwatchable(o, hr, client.PipeProblem()).c_str());
    }
    return kExitUnbound;
  }
  int code = kExitDone;
  if (o.sendCommand) {
    code = Send(client, o, out);
  } else {
    code = Watch(client, o, out);
    // Like tail -F: a live stream that ended is watched again once its source is back.
    while (o.retry && code == kExitStreamEnded && !gStop) {
      client.Disconnect();
      std::fprintf(stderr, "loupe-tail: waiting for %s to come back\n", ToUtf8(o.source).c_str());
      hr = Reconnect(client, o);
      if (FAILED(hr)) {
        if (!gStop) {
          std::fprintf(stderr, "loupe-tail: cannot watch %s: %s\n", ToUtf8(o.source).c_str(), WhyUnwatchable(o, hr, client.PipeProblem()).c_str());
        }
        return gStop ? kExitDone : kExitUnbound;
      }
      code = Watch(client, o, out);
    }
  }
  client.Disconnect();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto options = ParseTailOptions(cli::Arguments(argc, argv, kTailValueOptions), &why);
  if (!options) return cli::UsageError("loupe-tail", why, kTailUsage);
  if (options->help) return cli::PrintHelp("loupe-tail", kTailUsage);
  if (options->version) return cli::PrintVersion("loupe-tail");
  InstallSignals();
  cli::Output out("loupe-tail");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    std::fprintf(stderr, "loupe-tail: COM: %s\n", DescribeHResult(hr).c_str());
    return kExitFailed;
  }
  int code = kExitDone;
  if (options->shared) {
    SharedClient client;
    code = Run(client, "KelLoupe.KelLoupeOutOfProcServer", "it registered with KelLoupeOutOfProcServer /RegServer",
               *options, out);
  } else {
    PollClient client;
    code = Run(client, "KelLoupe.Poll", "the kit registered with kelregsvr", *options, out);
  }
  out.Flush();
  CoUninitialize();
  // Ctrl-C ends the tool as it ends other programs, once it has disconnected; SIGTERM is a clean end.
  if (gStop == SIGINT && code == kExitDone) return cli::EndByInterrupt();
  return out.ExitCode(code);
}
