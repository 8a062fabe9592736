#pragma once
// The command-line habits every tool of the kit keeps, as people know them from the common tools: an option's
// value after "=" as well as in the next argument, --help on standard output with exit code 0, --version,
// exit code 2 for a command line that cannot be run and 128 + the signal for an end by Ctrl-C (130) or
// SIGTERM (143), what a shell reports for a program the signal ended.
#include <csignal>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel::cli {

inline constexpr int kExitUsage = 2;
inline constexpr int ExitBySignal(int signal) { return 128 + signal; }

// argv after the program's name, with each "--opt=value" of an option in valueOptions split into "--opt" and
// "value" (only at the first "="). Another "--name=..." stays whole, so the tool names it as an unknown option
// rather than taking its value for an argument. Nothing after a "--" is split.
std::vector<std::string> Arguments(int argc, char** argv, std::span<const std::string_view> valueOptions);

// "TOOL (Loupe) VERSION" and a line feed on standard output; the exit code, 1 when it could not be written.
int PrintVersion(const char* tool);

// "TOOL: WHY" and the usage on standard error; returns kExitUsage.
int UsageError(const char* tool, const std::string& why, const char* usage);

// The usage on standard output; the exit code, 1 when it could not be written.
int PrintHelp(const char* tool, const char* usage);

}  // namespace kel::cli
