/*
 * Checks the start mode for whole argument lines, then for argument arrays that are joined first,
 * as a process receives them.
 */
#include "LoupeLogger/CommandLine.h"

#include <gtest/gtest.h>

#include "platform/win/Text.h"

namespace kel::logger {
namespace {

TEST(LoggerCommandLine, TheSwitchMustBeTheRestOfTheLineInAnyCase) {
  struct Case {
    std::u16string_view arguments;
    StartMode mode;
  };
  for (const Case& c : {
           // The text is compared up to its very end: the trailing blank in "/RegServer " and the
           // inner one in "/Reg Server" are enough to make them serve.
           Case{u"/RegServer", StartMode::Register},
           Case{u"-regserver", StartMode::Register},
           Case{u"x y /REGSERVER", StartMode::Register},
           Case{u"--RegServer", StartMode::Register},  // the second "-" starts the switch
           Case{u"/UnregServer", StartMode::Unregister},
           Case{u"-unregserver", StartMode::Unregister},
           Case{u"/RegServer /s", StartMode::Serve},  // followed by a second switch: serves
           Case{u"/RegServer ", StartMode::Serve},
           Case{u"/Reg Server", StartMode::Serve},
           Case{u"RegServer", StartMode::Serve},
           Case{u"-Embedding", StartMode::Serve},
           Case{u"", StartMode::Serve},
       }) {
    EXPECT_EQ(StartModeOf(c.arguments), c.mode) << ToUtf8(c.arguments);
  }
}

TEST(LoggerCommandLine, TheProgramsOwnPathIsNotScanned) {
  // A path that would register if it were scanned. The arrays are writable because argv is a
  // char**.
  char program[] = "/opt/RegServer";
  char embedding[] = "-Embedding";
  char reg[] = "/regserver";
  char* alone[] = {program};
  char* serving[] = {program, embedding};
  char* registering[] = {program, embedding, reg};
  // With only the path there is nothing to join; the line is empty and serves.
  EXPECT_EQ(StartModeOf(ArgumentLine(1, alone)), StartMode::Serve);
  EXPECT_EQ(ArgumentLine(2, serving), u"-Embedding");
  EXPECT_EQ(ArgumentLine(3, registering), u"-Embedding /regserver");
  EXPECT_EQ(StartModeOf(ArgumentLine(3, registering)), StartMode::Register);
}

}  // namespace
}  // namespace kel::logger
