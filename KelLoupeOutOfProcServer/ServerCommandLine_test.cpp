/*
 * Checks the two steps from argv to a decision: joining the arguments into one line, and reading
 * the action off the end of that line. The first test runs over a table of whole lines, the second
 * covers the joining on its own.
 */
#include "KelLoupeOutOfProcServer/ServerCommandLine.h"

#include <gtest/gtest.h>

namespace {

using kel::loupe::ReadServerAction;
using kel::loupe::ServerAction;

struct LineCase {
  std::u16string line;
  ServerAction action;
};

class ServerCommandLine : public ::testing::TestWithParam<LineCase> {};

// The switch needs a leading '/' or '-', in any letter case, and must be the very end of the line:
// one trailing space after "/RegServer" already means Serve, and so does "RegServer" without its
// mark.
TEST_P(ServerCommandLine, OnlyASwitchThatEndsTheLineCounts) {
  EXPECT_EQ(ReadServerAction(GetParam().line), GetParam().action);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerCommandLine,
    ::testing::Values(LineCase{u"/opt/kel/bin/KelLoupeOutOfProcServer /RegServer", ServerAction::Register},
                      LineCase{u"/opt/kel/bin/KelLoupeOutOfProcServer /regserver", ServerAction::Register},
                      LineCase{u"/opt/kel/bin/KelLoupeOutOfProcServer -UNREGSERVER", ServerAction::Unregister},
                      LineCase{u"/opt/kel/bin/KelLoupeOutOfProcServer /RegServer /s", ServerAction::Serve},
                      LineCase{u"/opt/kel/bin/KelLoupeOutOfProcServer /RegServer ", ServerAction::Serve},
                      LineCase{u"/opt/kel/bin/KelLoupeOutOfProcServer -Embedding", ServerAction::Serve},
                      LineCase{u"/opt/kel/bin/KelLoupeOutOfProcServer", ServerAction::Serve},
                      LineCase{u"KelLoupeOutOfProcServer RegServer", ServerAction::Serve},
                      LineCase{u"/x/RegServer", ServerAction::Register}));  // the path's own last part counts too

// This argv has no closing null pointer, so the join has to stop by the count of 3.
TEST(ServerCommandLine, JoinsTheArgumentsWithSpaces) {
  char program[] = "/bin/KelLoupeOutOfProcServer";
  char first[] = "/RegServer";
  char second[] = "/s";
  char* argv[] = {program, first, second};
  EXPECT_EQ(kel::loupe::JoinCommandLine(3, argv), u"/bin/KelLoupeOutOfProcServer /RegServer /s");
}

}  // namespace
