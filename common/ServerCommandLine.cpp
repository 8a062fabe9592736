#include "common/ServerCommandLine.h"

#include <cstdio>
#include <cstring>

#include "platform/win/Registry.h"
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

bool ChooseRegistryScope(int argc, char** argv, ServerAction action, const char* program) {
  if (argc < 2 || std::strcmp(argv[1], "--machine") != 0 || action == ServerAction::Serve) return true;
  std::string why;
  if (kel::win::UseMachineRegistry(&why)) return true;
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  return false;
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
