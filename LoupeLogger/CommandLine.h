#pragma once
// The logger's command line. A switch starts at "-" or "/"; the text after it, up to the end of the line,
// must equal "UnregServer" or "RegServer" without regard to case, so a switch only counts as the last thing
// on the line ("/RegServer /s" serves). Anything else (the bus's -Embedding, no arguments) serves.
#include <string>
#include <string_view>

namespace kel::logger {

enum class StartMode { Serve, Register, Unregister };

StartMode StartModeOf(std::u16string_view arguments);

// The arguments after the program's own path, joined by single spaces. The path is left out: its "/"
// separators would otherwise start switches ("/opt/RegServer" would register).
std::u16string ArgumentLine(int argc, char** argv);

}  // namespace kel::logger
