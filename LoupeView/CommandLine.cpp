/*
 * Splits the program's arguments into names and, when there are exactly two, turns them into the
 * server and source to monitor.
 */
#include "LoupeView/CommandLine.h"

#include <QRegularExpression>

namespace kel::view {

QStringList SplitArguments(const QStringList& arguments, int maxArguments) {
  static const QRegularExpression kSeparators(QStringLiteral("[ \\t]+"));
  QStringList found;
  for (const QString& argument : arguments) {
    for (const QString& part : argument.split(kSeparators, Qt::SkipEmptyParts)) {
      // Stopping at the default limit of 3 is enough to tell two arguments from more; a limit of 2
      // would make "a b c" look like exactly two.
      if (found.size() >= maxArguments) return found;
      found.append(part);
    }
  }
  return found;
}

StartRequest GetCommandLine(const QStringList& arguments, ViewerConfiguration* config, int maxArguments) {
  QStringList found = SplitArguments(arguments, maxArguments);
  if (found.size() == 2) {
    ResetData(config);
    config->server = found[0];
    config->source = found[1];
    return StartRequest::Start;
  }
  return found.size() < 2 ? StartRequest::DoNotStart : StartRequest::Unchanged;
}

}  // namespace kel::view
