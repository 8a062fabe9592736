/*
 * Argument splitting, the standard texts and the exit by signal that the tools share. Help and
 * version text go through one checked print, so a full disk shows in the exit code; usage errors
 * go straight to standard error.
 */
#include "tools/cli/CommandLine.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "tools/cli/Output.h"

namespace kel::cli {
namespace {

int PrintChecked(const char* tool, std::string_view text) {
  Output out(tool);
  out.Write(text);
  out.Flush();
  // Gives 1 after a failed write, but 0 when the reader merely closed the pipe.
  return out.ExitCode(0);
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv, std::span<const std::string_view> valueOptions) {
  std::vector<std::string> args;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // From here on options stays false, and the "--" itself is still passed on.
    if (arg == "--") options = false;
    std::size_t eq = arg.find('=');
    if (options && arg.starts_with("--") && eq != std::string_view::npos &&
        std::find(valueOptions.begin(), valueOptions.end(), arg.substr(0, eq)) != valueOptions.end()) {
      args.emplace_back(arg.substr(0, eq));
      args.emplace_back(arg.substr(eq + 1));
    } else {
      args.emplace_back(arg);
    }
  }
  return args;
}

int EndByInterrupt() {
  // The default action must be back before the signal is unblocked, or a pending SIGINT would go
  // to the tool's old handler.
  std::signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);  // a tool that takes its signals on a descriptor blocks it
  std::raise(SIGINT);
  return 128 + SIGINT;
}

int PrintVersion(const char* tool) { return PrintChecked(tool, std::string(tool) + " (Loupe) " KEL_VERSION "\n"); }

int UsageError(const char* tool, const std::string& why, const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s", tool, why.c_str(), usage);
  return kExitUsage;
}

int PrintHelp(const char* tool, const char* usage) { return PrintChecked(tool, usage); }

}  // namespace kel::cli
