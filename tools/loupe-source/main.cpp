// loupe-source NAME [--demo RATE] [--count N] [--reply TEXT] [--wait-readers N] [--max-readers N] [--queue N]
//                    [--overflow skip|drop]
//
// A log source for trying the kit: publishes one item per line of standard input (optional sev=, cat=,
// code= prefixes, then the description), or with --demo a synthetic stream at RATE items per second. Prints
// every control request it answers. Ends at the end of input, after --count items, or on Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "outside/LogSource/LogSource.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/Text.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/EndingSignals.h"
#include "tools/cli/PipeText.h"
#include "tools/cli/TerminalText.h"
#include "tools/loupe-source/DemoItem.h"
#include "tools/loupe-source/LineReader.h"
#include "tools/loupe-source/ServingOptions.h"
#include "tools/loupe-source/SourceLine.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

// Items a demo that has fallen behind publishes before it looks for Ctrl-C again.
constexpr std::uint64_t kDemoBatch = 256;

struct Options {
  std::string name;
  double demoRate = 0;  // 0: read standard input
  std::uint64_t count = 0;  // 0: no limit
  std::string reply = "ok";
  tools::ServingOptions serving;
  bool help = false;
  bool version = false;
};

constexpr const char kUsage[] =
    "usage: loupe-source NAME [--demo RATE] [--count N] [--reply TEXT] [--wait-readers N]\n"
    "                         [--max-readers N] [--queue N] [--overflow skip|drop]\n"
    "  NAME             the source name: pipes \\\\.\\pipe\\KelLoupe_NAME and KelLoupeCtl_NAME\n"
    "  --demo RATE      publish a synthetic stream at RATE items per second (else: one item per\n"
    "                   line of standard input, 'sev=N cat=N code=N description'; a line holds at\n"
    "                   most 4096 bytes, and the rest of a longer one is skipped with a message)\n"
    "  --count N        stop after N items\n"
    "  --reply TEXT     the text of every control reply (number 0); default 'ok'\n"
    "%s"
    "  --help  --version\n"
    "Options that take a value take it as --opt VALUE or --opt=VALUE.\n"
    "Exit status: 0 done (SIGTERM included), 1 the source cannot be served, 2 usage, 130 Ctrl-C.\n";

// The usage with the serving options' lines in their place.
const std::string& Usage() {
  static const std::string text = [] {
    std::string format = kUsage;
    return format.replace(format.find("%s"), 2, tools::ServingOptions::kUsage);
  }();
  return text;
}

int Usage(const std::string& why) { return cli::UsageError("loupe-source", why, Usage().c_str()); }

bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  // Refuses an empty text (nothing read), a tail as in "5x", "inf" and "nan", and negative
  // numbers. Fractions and exponents are accepted, so "2e8" is a valid rate.
  return end != text && *end == 0 && std::isfinite(*out) && *out >= 0;
}

constexpr std::string_view kOwnValueOptions[] = {"--demo", "--count", "--reply"};

std::vector<std::string_view> ValueOptions() {
  std::vector<std::string_view> all(std::begin(kOwnValueOptions), std::end(kOwnValueOptions));
  all.insert(all.end(), tools::ServingOptions::kValueOptions.begin(), tools::ServingOptions::kValueOptions.end());
  return all;
}

bool ParseArgs(const std::vector<std::string>& args, Options* o, std::string* why) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](double* out) {
      if (i + 1 >= args.size() || !ParseNumber(args[i + 1].c_str(), out)) {
        *why = arg + " needs a number";
        return false;
      }
      ++i;
      return true;
    };
    double v = 0;
    const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (tools::ServingOptions::Taken taken = o->serving.Take(arg, next, why); taken != tools::ServingOptions::Taken::No) {
      if (taken == tools::ServingOptions::Taken::Refused) return false;
      ++i;
    } else if (arg == "--demo") {
      if (!value(&o->demoRate) || o->demoRate <= 0) return *why = "--demo needs a rate above 0", false;
    } else if (arg == "--count") {
      if (!value(&v)) return false;
      o->count = static_cast<std::uint64_t>(v);
    } else if (arg == "--reply") {
      if (i + 1 >= args.size()) return *why = "--reply needs a text", false;
      o->reply = args[++i];
    } else if (arg == "-h" || arg == "--help") {
      o->help = true;
      return true;
    } else if (arg == "--version") {
      o->version = true;
      return true;
    } else if (arg.size() > 1 && arg.starts_with("-")) {
      return *why = "unknown option " + arg, false;
    } else if (o->name.empty()) {
      o->name = arg;
    } else {
      return *why = "one source name only", false;
    }
  }
  if (o->name.empty()) return *why = "a source name is needed", false;
  // A monitor reads "SERVER/SOURCE", and the pipe layer takes a name with "/" or "\\" for a path: no monitor could
  // name such a source.
  if (o->name.find_first_of("/\\,") != std::string::npos)
    return *why = "a source name cannot hold '/', '\\' or ',': " + cli::TerminalSafe(o->name), false;
  *why = o->serving.Conflict();
  return why->empty();
}

timespec Span(Clock::duration d) {
  // A due time already past gives a negative span, which ppoll would reject as invalid, so it
  // becomes zero. 1.5 s turns into 1 second and 500000000 nanoseconds.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, Clock::duration::zero())).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The result, told by the error object's description when the failing call left one (the kit's own codes
// have no text in the platform's table).
std::string Explain(HRESULT hr) {
  // GetErrorInfo hands over the calling thread's error object and clears it. Call this on the
  // thread of the failed call, before another COM call can replace the object.
  ComPtr<IErrorInfo> info;
  Bstr description;
  if (GetErrorInfo(0, info.Put()) != S_OK || !info || FAILED(info->GetDescription(description.Put())) ||
      description.Length() == 0) {
    return DescribeHResult(hr);
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string name = HResultName(hr);
  // Gives, for example, "0x80047101: Log item too large: ..." for a code without a name; a known
  // name goes between the code and the colon.
  return code + (name.empty() ? "" : " " + name) + ": " + description.Utf8();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string why;
  if (!ParseArgs(cli::Arguments(argc, argv, ValueOptions()), &options, &why)) return Usage(why);
  if (options.help) return cli::PrintHelp("loupe-source", Usage().c_str());
  if (options.version) return cli::PrintVersion("loupe-source");

  cli::EndingSignals signals;

  logsource::LogSourceOptions sourceOptions = options.serving.SourceOptions(ToUtf16(options.name));
  logsource::LogSource source(sourceOptions);
  std::string replyText = options.reply;
  source.SetControlHandler([replyText](LONG command, std::string_view text) {
    std::printf("control request: %d:%s\n", static_cast<int>(command), cli::TerminalSafe(text).c_str());
    std::fflush(stdout);
    return logsource::ControlReply{S_OK, replyText};
  });
  HRESULT hr = source.Start();
  if (FAILED(hr)) {
    std::fprintf(stderr, "loupe-source: cannot serve %s: %s\n", options.name.c_str(),
                 source.StartProblem().c_str());
    return 1;
  }
  std::fprintf(stderr, "loupe-source: serving %s and %s\n", cli::PipeText(source.DataPipeName()).c_str(),
               cli::PipeText(source.ControlPipeName()).c_str());

  int stopped = 0;  // the signal that ended the run
  const timespec tenMs{0, 10'000'000};
  while (!stopped && source.ReaderCount() < options.serving.waitReaders) stopped = signals.Wait(-1, &tenMs, nullptr);

  ComPtr<logitem::CoKelLoupeLogItem> item;
  if (FAILED(com::MakeObject(&item))) return 1;
  std::uint64_t published = 0;
  std::uint64_t unread = 0;  // demo items that fell due while no reader was connected
  auto publish = [&](const std::string& what) {
    HRESULT result = source.Publish(static_cast<IKelLoupeLogItem*>(item.get()));
    if (FAILED(result)) {
      std::fprintf(stderr, "loupe-source: %s not published: %s\n", what.c_str(), Explain(result).c_str());
    }
    ++published;
  };
  auto done = [&] { return stopped || (options.count && published >= options.count); };

  if (options.demoRate > 0) {
    // Item n is due at start + n / rate; between items the loop sleeps until the next is due.
    auto start = Clock::now();
    auto due = [&](std::uint64_t n) {
      return start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(n) / options.demoRate));
    };
    const timespec noWait{0, 0};
    while (!done()) {
      if (source.ReaderCount() == 0) {
        // Nobody would get the items due: they pass at no cost, and the loop looks for a reader every 10 ms
        // instead of spending a core on a rate no reader takes.
        auto dueNow = static_cast<std::uint64_t>(
            std::chrono::duration<double>(Clock::now() - start).count() * options.demoRate) + 1;
        if (options.count) dueNow = std::min(dueNow, options.count);
        if (dueNow > published) unread += dueNow - published, published = dueNow;
        if (!done()) stopped = signals.Wait(-1, &tenMs, nullptr);
        continue;
      }
      for (std::uint64_t batch = 0; batch < kDemoBatch && !done() && due(published) <= Clock::now(); ++batch) {
        tools::FillDemoItem(item.get(), published, sourceOptions.source);
        publish("item " + std::to_string(published));
      }
      if (done()) break;
      timespec wait = Span(due(published) - Clock::now());
      stopped = signals.Wait(-1, wait.tv_sec || wait.tv_nsec ? &wait : &noWait, nullptr);
    }
  } else {
    tools::LineReader lines;
    std::uint64_t lineNumber = 0;
    char chunk[64 * 1024];
    bool atEnd = false;
    auto take = [&](const tools::LineReader::Line& line) {
      ++lineNumber;
      if (line.overLong) {
        std::fprintf(stderr, "loupe-source: line %llu skipped: longer than %zu bytes\n",
                     static_cast<unsigned long long>(lineNumber), tools::LineReader::kMaxLineBytes);
        return;
      }
      std::string_view text = line.text;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text.empty()) return;
      std::string problem;
      auto parsed = tools::ParseSourceLine(text, &problem);
      if (!parsed) {
        std::fprintf(stderr, "loupe-source: line %llu skipped: %s\n", static_cast<unsigned long long>(lineNumber),
                     cli::TerminalSafe(problem).c_str());
        return;
      }
      tools::FillLineItem(item.get(), *parsed, sourceOptions.source);
      publish("line " + std::to_string(lineNumber));
    };
    while (!done() && !atEnd) {
      bool ready = false;
      stopped = signals.Wait(0, nullptr, &ready);
      if (stopped || !ready) continue;
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        atEnd = true;
        if (auto last = lines.Finish()) take(*last);
        continue;
      }
      lines.Feed(std::string_view(chunk, static_cast<std::size_t>(n)),
                 [&](const tools::LineReader::Line& line) { return done() ? false : (take(line), true); });
    }
  }

  source.Stop();
  logsource::LogSourceStats stats = source.Stats();
  std::fprintf(stderr, "loupe-source: published %llu items; skipped for slow readers %llu; readers dropped %llu, refused %llu",
               static_cast<unsigned long long>(stats.published), static_cast<unsigned long long>(stats.skippedItems),
               static_cast<unsigned long long>(stats.droppedReaders), static_cast<unsigned long long>(stats.refusedReaders));
  if (unread) std::fprintf(stderr, "; %llu demo items fell due with no reader", static_cast<unsigned long long>(unread));
  std::fputc('\n', stderr);
  return stopped == SIGINT ? cli::EndByInterrupt() : 0;
}
