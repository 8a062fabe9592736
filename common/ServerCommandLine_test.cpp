#include "common/ServerCommandLine.h"

#include <gtest/gtest.h>

#include "platform/win/Text.h"

namespace kel {
namespace {

TEST(ServerCommandLine, OnlyASwitchThatEndsTheLineCountsInAnyCase) {
  struct Case {
    std::u16string_view line;
    ServerAction action;
  };
  for (const Case& c : {
           Case{u"/opt/kel/bin/KelLoupeOutOfProcServer /RegServer", ServerAction::Register},
           Case{u"-regserver", ServerAction::Register},
           Case{u"x y /REGSERVER", ServerAction::Register},
           Case{u"--RegServer", ServerAction::Register},  // the second "-" starts the switch
           Case{u"/opt/kel/bin/KelLoupeOutOfProcServer -UNREGSERVER", ServerAction::Unregister},
           Case{u"/UnregServer", ServerAction::Unregister},
           Case{u"/RegServer /s", ServerAction::Serve},  // followed by a second switch: serves
           Case{u"/RegServer ", ServerAction::Serve},
           Case{u"/Reg Server", ServerAction::Serve},
           Case{u"KelLoupeOutOfProcServer RegServer", ServerAction::Serve},
           Case{u"/opt/kel/bin/KelLoupeOutOfProcServer -Embedding", ServerAction::Serve},
           Case{u"", ServerAction::Serve},
           Case{u"/x/RegServer", ServerAction::Register},  // a path's own last part counts too
       }) {
    EXPECT_EQ(ReadServerAction(c.line), c.action) << ToUtf8(c.line);
  }
}

TEST(ServerCommandLine, JoinsTheArgumentsWithOrWithoutTheProgramsPath) {
  char program[] = "/opt/RegServer";
  char embedding[] = "-Embedding";
  char reg[] = "/regserver";
  char* alone[] = {program};
  char* registering[] = {program, embedding, reg};
  EXPECT_EQ(JoinCommandLine(3, registering, ProgramPath::Included), u"/opt/RegServer -Embedding /regserver");
  EXPECT_EQ(JoinCommandLine(3, registering, ProgramPath::LeftOut), u"-Embedding /regserver");
  EXPECT_EQ(ReadServerAction(JoinCommandLine(1, alone, ProgramPath::Included)), ServerAction::Register);
  EXPECT_EQ(ReadServerAction(JoinCommandLine(1, alone, ProgramPath::LeftOut)), ServerAction::Serve);
}

}  // namespace
}  // namespace kel
