// kel-errors: shows the newest records of the error log, so a user can see why a binding or a thread failed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "outside/KelServiceManager/ErrorLogFile.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/Output.h"
#include "tools/kel-errors/ErrorLogReader.h"
#include "tools/kel-errors/RecordText.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;

// A handler may interrupt any statement, so it only stores the number here; the follow loop reads
// it and does the actual ending. volatile makes the loop load it anew each round.
volatile sig_atomic_t g_stop = 0;  // the signal that ended --follow, or 0
void OnSignal(int signal) { g_stop = signal; }

constexpr const char kUsage[] =
    "usage: kel-errors [-n COUNT] [--json] [--follow] [--file PATH]\n"
    "Prints the newest COUNT (default 10) records of the error log, oldest first. The log includes its\n"
    "rotated older files PATH.1 to PATH.3 ($KEL_ERROR_LOG_MAX_SIZE caps them all, default 16M).\n"
    "  --json     print the records as they are stored, one JSON object per line\n"
    "  --follow   keep running and print new records as they are written\n"
    "  --file     read PATH instead of $KEL_ERROR_LOG or $XDG_STATE_HOME/kel/errors.jsonl\n"
    "  --help  --version\n"
    "Options that take a value take it as --opt VALUE or --opt=VALUE.\n"
    "Exit status: 0 done (SIGTERM ending --follow included), 1 the log cannot be read or output cannot be\n"
    "written, 2 usage, 130 Ctrl-C ending --follow.\n";

// The parsing loop in main knows a value only as the argument after its option, so Arguments is
// told which long options may come as --opt=VALUE.
constexpr std::string_view kValueOptions[] = {"--count", "--file"};

int Usage(const std::string& why) { return kel::cli::UsageError("kel-errors", why, kUsage); }

// Why records could not be written to a log that does not exist yet; empty when they could.
std::string WhyUnwritable(const fs::path& file) {
  // A bare file name has no parent path; its folder is the current one.
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  // The nearest folder that exists is where the writer's missing folders would be made.
  for (fs::path at = folder;; at = at.parent_path()) {
    // With /a/b/c/errors.jsonl where only /a exists, stat fails for /a/b/c and /a/b, and /a is the
    // folder whose type and rights decide.
    struct stat st{};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return at.string() + " is not a folder";
      // Making an entry in a folder takes the right to search it as well as to write it.
      if (::access(at.c_str(), W_OK | X_OK) != 0) return at.string() + " may not be written: " + std::strerror(errno);
      return {};
    }
    // Only a missing folder sends the climb one level up. Any other failure, such as a file in the
    // middle of the path, is the answer itself.
    if (errno != ENOENT) return at.string() + ": " + std::strerror(errno);
    // Ends the climb where no parent is left: the root is its own parent, so without this the loop
    // would never stop there.
    if (at == at.parent_path() || at.parent_path().empty()) return {};
  }
}

// Why writers cannot append to the existing log (they open it for reading and writing); empty when they can.
std::string WhyNotWritable(const fs::path& file) {
  if (::access(file.c_str(), R_OK | W_OK) == 0) return {};
  return std::strerror(errno);
}

// One Printer serves both the stored records and the followed ones, so the blank line between
// records in text form also separates the last old record from the first new one. It keeps a
// reference to the Output, which must outlive it. A false result from Print tells the caller to
// stop.
class Printer {
 public:
  Printer(kel::cli::Output& out, bool json) : out_(out), json_(json) {}
  bool Print(const std::string& line) {
    if (json_) return out_.Write(line + "\n");
    std::string text = (first_ ? "" : "\n") + kel::errorlog::RecordToText(line);
    first_ = false;
    return out_.Write(text);
  }

 private:
  kel::cli::Output& out_;
  bool json_;
  bool first_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 10;
  bool json = false;
  bool follow = false;
  fs::path file = kel::errorlog::ErrorLogPath();
  std::vector<std::string> args = kel::cli::Arguments(argc, argv, kValueOptions);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--follow" || arg == "-f") {
      follow = true;
    } else if (arg == "-n" || arg == "--count") {
      char* end = nullptr;
      // Without a value strtoll is not called and end stays null, which the next line tests first,
      // so args[i + 1] is not touched. "5x" leaves end at the x and an empty value leaves it at
      // the start; both are refused.
      long long n = i + 1 < args.size() ? std::strtoll(args[i + 1].c_str(), &end, 10) : -1;
      if (!end || *end || end == args[i + 1].c_str() || n < 0) return Usage(arg + " needs a number of records");
      count = static_cast<std::size_t>(n);
      ++i;
    } else if (arg == "--file") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Usage("--file needs a path");
      file = args[++i];
    } else if (arg == "-h" || arg == "--help") {
      return kel::cli::PrintHelp("kel-errors", kUsage);
    } else if (arg == "--version") {
      return kel::cli::PrintVersion("kel-errors");
    } else {
      return Usage(arg.starts_with("-") ? "unknown option " + arg : "unexpected argument " + arg);
    }
  }
  // With the signal ignored, writing to a reader that has gone, as in a pipe to head, fails with
  // an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> newest;
  unsigned long long end = 0;
  // end comes back with the lines and tells the follower where to start.
  if (int error = kel::errorlog::NewestLines(file, count, &newest, &end)) {
    std::fprintf(stderr, "kel-errors: cannot read the error log %s: %s\n", file.c_str(), std::strerror(error));
    return kExitFailed;
  }
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup counts as not existing.
  bool exists = fs::exists(file, ec);
  std::string why = exists ? WhyNotWritable(file) : WhyUnwritable(file);
  // The log itself may be missing while its rotated files still give lines; those are printed
  // below. With --follow, a missing log that could be written is no reason to stop.
  if (!exists && newest.empty()) {
    if (!why.empty()) {
      std::fprintf(stderr, "kel-errors: no error log at %s, and none can be written there (%s): reported errors are lost\n",
                   file.c_str(), why.c_str());
      return kExitFailed;
    }
    if (!follow) {
      std::fprintf(stderr, "kel-errors: no error log at %s (nothing has been reported)\n", file.c_str());
      return kExitDone;
    }
  } else if (!why.empty()) {
    // What is there still shows; the user learns why nothing new will join it.
    std::fprintf(stderr, "kel-errors: the error log %s cannot be written (%s): errors reported from now on are lost\n",
                 file.c_str(), why.c_str());
  }

  kel::cli::Output out("kel-errors");
  Printer printer(out, json);
  kel::errorlog::LogFollower follower(file, end);  // goes on right after the last line shown
  for (const std::string& line : newest) {
    // Leaves only the loop; the state of out below decides whether following starts.
    if (!printer.Print(line)) break;
  }
  out.Flush();
  if (!follow || out.State() != kel::cli::OutputState::Open) return out.ExitCode(kExitDone);

  // Set only now, so that until here both signals end the program in the default way.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // The flag is looked at once a round, so a signal takes effect after the records in hand and the
  // rest of the 200 ms pause.
  while (!g_stop) {
    for (const std::string& line : follower.Poll()) {
      if (!printer.Print(line)) return out.ExitCode(kExitDone);
    }
    // Flushed before the pause, so that new records do not sit in a buffer while the loop sleeps.
    if (!out.Flush()) return out.ExitCode(kExitDone);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return g_stop == SIGINT ? kel::cli::EndByInterrupt() : out.ExitCode(kExitDone);
}
