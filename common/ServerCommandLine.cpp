#include "common/ServerCommandLine.h"

#include "platform/win/Text.h"

namespace kel {

ServerAction ReadServerAction(std::u16string_view commandLine) {
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    if (commandLine[i] != u'-' && commandLine[i] != u'/') continue;
    std::u16string_view token = commandLine.substr(i + 1);
    if (EqualsNoCase(token, u"UnregServer")) return ServerAction::Unregister;
    if (EqualsNoCase(token, u"RegServer")) return ServerAction::Register;
  }
  return ServerAction::Serve;
}

std::u16string JoinCommandLine(int argc, char** argv, ProgramPath path) {
  std::u16string line;
  const int first = path == ProgramPath::Included ? 0 : 1;
  for (int i = first; i < argc; ++i) {
    if (i > first) line += u' ';
    line += ToUtf16(argv[i]);
  }
  return line;
}

}  // namespace kel
