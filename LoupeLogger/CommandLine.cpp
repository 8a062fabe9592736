/*
 * Joins the process arguments into one line and picks the start mode from the first switch in it
 * that matches.
 */
#include "LoupeLogger/CommandLine.h"

#include "platform/win/Text.h"

namespace kel::logger {

StartMode StartModeOf(std::u16string_view arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != u'-' && arguments[i] != u'/') continue;
    std::u16string_view rest = arguments.substr(i + 1);
    // Without a match the scan goes on, so a "-" inside an earlier argument does no harm.
    if (EqualsNoCase(rest, u"UnregServer")) return StartMode::Unregister;
    if (EqualsNoCase(rest, u"RegServer")) return StartMode::Register;
  }
  return StartMode::Serve;
}

std::u16string ArgumentLine(int argc, char** argv) {
  std::u16string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += u' ';
    line += ToUtf16(argv[i]);
  }
  return line;
}

}  // namespace kel::logger
