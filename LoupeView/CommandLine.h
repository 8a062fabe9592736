#pragma once
// GetCommandLine: the program's arguments as the shell split them (space or tab inside one argument also
// separate, since the viewer's arguments are names). Collecting stops at maxArguments; exactly two arguments
// reset the configuration, name its server and source and ask for monitoring to start.
#include <QStringList>

#include "LoupeView/ViewerConfiguration.h"

namespace kel::view {

enum class StartRequest { Unchanged, Start, DoNotStart };

// The arguments after the program's name, at most maxArguments of them.
QStringList SplitArguments(const QStringList& arguments, int maxArguments = 3);
// Applies the rule to config: Start for exactly two arguments, DoNotStart for fewer, Unchanged for more.
StartRequest GetCommandLine(const QStringList& arguments, ViewerConfiguration* config, int maxArguments = 3);

}  // namespace kel::view
