#pragma once
// What the executable's command line asks for. Every "-" or "/" on the whole line (the program's own path
// included) starts a token that runs to the end of the line; the first token equal, without regard to case,
// to "UnregServer" or "RegServer" decides. So a switch only counts as the last thing on the line, and
// anything else (-Embedding, as the bus passes it, or nothing) serves.
#include <string>
#include <string_view>
#include <vector>

namespace kel::loupe {

enum class ServerAction { Serve, Register, Unregister };

ServerAction ReadServerAction(std::u16string_view commandLine);

// The command line the way the original platform hands it over: the arguments joined by single spaces.
std::u16string JoinCommandLine(int argc, char** argv);

}  // namespace kel::loupe
