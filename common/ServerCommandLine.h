#pragma once
// What a server executable's command line asks for. Every "-" or "/" on the line starts a token that runs
// to the end of the line; the first token equal, without regard to case, to "UnregServer" or "RegServer"
// decides. So a switch only counts as the last thing on the line ("/RegServer /s" serves), and anything else
// (-Embedding, as the bus passes it, or nothing) serves.
#include <string>
#include <string_view>

namespace kel {

enum class ServerAction { Serve, Register, Unregister };

ServerAction ReadServerAction(std::u16string_view commandLine);

// Whether the program's own path starts the line: the original platform's whole command line has it, and
// then its "/" separators start tokens too ("/opt/RegServer" alone registers).
enum class ProgramPath { Included, LeftOut };

// The arguments joined by single spaces, after the program's path or without it.
std::u16string JoinCommandLine(int argc, char** argv, ProgramPath path);

// "--machine" as the first argument ("--machine /RegServer"): the registration is the machine's, for every user
// of it. Chooses the machine's registry (root only) for a registration or an unregistration; prints why not on
// stderr, as `program`, and returns false when it may not. Anything else, serving included, is the user's.
bool ChooseRegistryScope(int argc, char** argv, ServerAction action, const char* program);

}  // namespace kel
