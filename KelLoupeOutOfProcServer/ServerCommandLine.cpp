/*
 * Flattens the arguments into one line, losing their boundaries, then scans it left to right for a
 * closing switch.
 */
#include "KelLoupeOutOfProcServer/ServerCommandLine.h"

#include "platform/win/Text.h"

namespace kel::loupe {

ServerAction ReadServerAction(std::u16string_view commandLine) {
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    if (commandLine[i] != u'-' && commandLine[i] != u'/') continue;
    // "/bin/srv /RegServer" tries "bin/srv /RegServer", "srv /RegServer", then "RegServer", which
    // matches.
    std::u16string_view token = commandLine.substr(i + 1);
    if (kel::EqualsNoCase(token, u"UnregServer")) return ServerAction::Unregister;
    if (kel::EqualsNoCase(token, u"RegServer")) return ServerAction::Register;
  }
  return ServerAction::Serve;
}

std::u16string JoinCommandLine(int argc, char** argv) {
  std::u16string line;
  for (int i = 0; i < argc; ++i) {
    // An empty last argument still adds its space, so "RegServer " no longer matches.
    if (i > 0) line += u' ';
    line += kel::ToUtf16(argv[i]);
  }
  return line;
}

}  // namespace kel::loupe
