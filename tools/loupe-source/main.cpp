// loupe-source NAME [--demo RATE] [--count N] [--reply TEXT] [--wait-readers N] [--max-readers N] [--queue N]
//                    [--overflow skip|drop]
//
// A log source for trying the kit: publishes one item per line of standard input (optional sev=, cat=,
// code= prefixes, then the description), or with --demo a synthetic stream at RATE items per second. Prints
// every control request it answers. Ends at the end of input, after --count items, or on Ctrl-C.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "outside/LogSource/LogSource.h"
#include "tools/loupe-source/DemoItem.h"
#include "tools/loupe-source/SourceLine.h"
#include "platform/win/Text.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string name;
  double demoRate = 0;  // 0: read standard input
  std::uint64_t count = 0;  // 0: no limit
  std::string reply = "ok";
  std::size_t waitReaders = 0;
  int maxReaders = 16;
  std::size_t queue = 4096;
  logsource::Overflow overflow = logsource::Overflow::SkipItem;
};

int Usage(const char* why) {
  if (why) std::fprintf(stderr, "loupe-source: %s\n", why);
  std::fprintf(stderr,
               "usage: loupe-source NAME [--demo RATE] [--count N] [--reply TEXT] [--wait-readers N]\n"
               "                         [--max-readers N] [--queue N] [--overflow skip|drop]\n"
               "  NAME             the source name: pipes \\\\.\\pipe\\KelLoupe_NAME and KelLoupeCtl_NAME\n"
               "  --demo RATE      publish a synthetic stream at RATE items per second (else: one item per\n"
               "                   line of standard input, 'sev=N cat=N code=N description')\n"
               "  --count N        stop after N items\n"
               "  --reply TEXT     the text of every control reply (number 0); default 'ok'\n"
               "  --wait-readers N publish nothing until N readers are connected\n"
               "  --max-readers N  readers served at once (default 16)\n"
               "  --queue N        items queued per reader that does not keep up (default 4096)\n"
               "  --overflow skip  when a reader's queue is full, skip items for it and then tell it\n"
               "                   'Skipped N items' (the default)\n"
               "  --overflow drop  when a reader's queue is full, disconnect it\n");
  return 2;
}

bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == 0 && std::isfinite(*out) && *out >= 0;
}

bool ParseArgs(int argc, char** argv, Options* o, const char** why) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](double* out) {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], out)) {
        *why = "an option needs a number";
        return false;
      }
      ++i;
      return true;
    };
    double v = 0;
    if (arg == "--demo") {
      if (!value(&o->demoRate) || o->demoRate <= 0) return *why = "--demo needs a rate above 0", false;
    } else if (arg == "--count") {
      if (!value(&v)) return false;
      o->count = static_cast<std::uint64_t>(v);
    } else if (arg == "--wait-readers") {
      if (!value(&v)) return false;
      o->waitReaders = static_cast<std::size_t>(v);
    } else if (arg == "--max-readers") {
      if (!value(&v) || v < 1) return *why = "--max-readers needs a number of at least 1", false;
      o->maxReaders = static_cast<int>(v);
    } else if (arg == "--queue") {
      if (!value(&v) || v < 1) return *why = "--queue needs a number of at least 1", false;
      o->queue = static_cast<std::size_t>(v);
    } else if (arg == "--overflow") {
      std::string policy = i + 1 < argc ? argv[++i] : "";
      if (policy == "skip") {
        o->overflow = logsource::Overflow::SkipItem;
      } else if (policy == "drop") {
        o->overflow = logsource::Overflow::DropReader;
      } else {
        return *why = "--overflow needs skip or drop", false;
      }
    } else if (arg == "--reply") {
      if (i + 1 >= argc) return *why = "--reply needs a text", false;
      o->reply = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      *why = nullptr;
      return false;
    } else if (arg.starts_with("--")) {
      return *why = "unknown option", false;
    } else if (o->name.empty()) {
      o->name = arg;
    } else {
      return *why = "one source name only", false;
    }
  }
  if (o->name.empty()) return *why = "a source name is needed", false;
  return true;
}

// Waits for the signal descriptor or another descriptor, at most timeoutMs; true when a signal ended the run.
bool Signalled(int signalFd, int otherFd, int timeoutMs, bool* otherReady) {
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {otherFd, POLLIN, 0}};
  int n = ::poll(fds, otherFd >= 0 ? 2 : 1, timeoutMs);
  if (otherReady) *otherReady = n > 0 && (fds[1].revents & (POLLIN | POLLHUP));
  return n > 0 && (fds[0].revents & POLLIN);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const char* why = nullptr;
  if (!ParseArgs(argc, argv, &options, &why)) return Usage(why);

  // Ctrl-C and SIGTERM arrive on a descriptor the main loop watches; the source's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  logsource::LogSourceOptions sourceOptions;
  sourceOptions.source = ToUtf16(options.name);
  sourceOptions.maxReaders = options.maxReaders;
  sourceOptions.readerQueue = options.queue;
  sourceOptions.overflow = options.overflow;
  logsource::LogSource source(sourceOptions);
  std::string replyText = options.reply;
  source.SetControlHandler([replyText](LONG command, std::string_view text) {
    std::printf("control request: %d:%.*s\n", static_cast<int>(command), static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
    return logsource::ControlReply{S_OK, replyText};
  });
  HRESULT hr = source.Start();
  if (FAILED(hr)) {
    std::fprintf(stderr, "loupe-source: cannot serve %s: %s\n", options.name.c_str(), DescribeHResult(hr).c_str());
    return 1;
  }
  std::fprintf(stderr, "loupe-source: serving %s and %s\n", ToUtf8(source.DataPipeName()).c_str(),
               ToUtf8(source.ControlPipeName()).c_str());

  bool stopped = false;
  while (!stopped && source.ReaderCount() < options.waitReaders) stopped = Signalled(signalFd, -1, 10, nullptr);

  ComPtr<logitem::CoKelLoupeLogItem> item;
  if (FAILED(com::MakeObject(&item))) return 1;
  std::uint64_t published = 0;
  auto publish = [&]() {
    HRESULT result = source.Publish(static_cast<IKelLoupeLogItem*>(item.get()));
    if (FAILED(result)) {
      std::fprintf(stderr, "loupe-source: item %llu not published: %s\n", static_cast<unsigned long long>(published),
                   DescribeHResult(result).c_str());
    }
    ++published;
  };
  auto done = [&] { return stopped || (options.count && published >= options.count); };

  if (options.demoRate > 0) {
    auto start = Clock::now();
    while (!done()) {
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      auto due = static_cast<std::uint64_t>(elapsed * options.demoRate) + 1;
      while (published < due && !done()) {
        tools::FillDemoItem(item.get(), published, sourceOptions.source);
        publish();
      }
      if (done()) break;
      double next = static_cast<double>(published) / options.demoRate - elapsed;
      int waitMs = std::max(0, static_cast<int>(next * 1000));
      stopped = Signalled(signalFd, -1, waitMs, nullptr);
    }
  } else {
    std::string pending;
    char chunk[4096];
    bool atEnd = false;
    while (!done() && !atEnd) {
      bool ready = false;
      stopped = Signalled(signalFd, 0, -1, &ready);
      if (stopped || !ready) continue;
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) {
        atEnd = true;
        if (!pending.empty()) pending += '\n';
      } else {
        pending.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t eol;
      while (!done() && (eol = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string problem;
        auto parsed = tools::ParseSourceLine(line, &problem);
        if (!parsed) {
          std::fprintf(stderr, "loupe-source: line skipped: %s\n", problem.c_str());
          continue;
        }
        tools::FillLineItem(item.get(), *parsed, sourceOptions.source);
        publish();
      }
    }
  }

  source.Stop();
  logsource::LogSourceStats stats = source.Stats();
  std::fprintf(stderr, "loupe-source: published %llu items; skipped for slow readers %llu; readers dropped %llu, refused %llu\n",
               static_cast<unsigned long long>(stats.published), static_cast<unsigned long long>(stats.skippedItems),
               static_cast<unsigned long long>(stats.droppedReaders), static_cast<unsigned long long>(stats.refusedReaders));
  return 0;
}
