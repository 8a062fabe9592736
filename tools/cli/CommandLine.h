#pragma once
// The command-line habits every tool of the kit keeps, as people know them from the common tools: an option's
// value after "=" as well as in the next argument, --help on standard output with exit code 0, --version,
// exit code 2 for a command line that cannot be run, and an end by Ctrl-C that is the signal's (the shell
// reports 130, and a script running the tool stops with it). SIGTERM, how a service manager stops a tool, is
// a clean end (0) for the tools that handle it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel::cli {

inline constexpr int kExitUsage = 2;

// Ends the process by SIGINT, as if the tool had not caught it, once the tool has done its cleaning up (and
// flushed what it wrote: nothing is flushed after). Returns 130 if the signal did not end it.
int EndByInterrupt();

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
