/*
 * Checks whether a server and a source name fit the monitor's display name, builds that name, and
 * shortens long text for messages. MonitorDisplayName joins its parts unchecked, so
 * ConnectionNameProblem has to come first.
 */
#include "LoupeView/ConnectionName.h"

namespace kel::view {
namespace {

std::optional<QString> NameProblem(const char* what, const QString& name, const QString& separators) {
  if (name.size() > kMaxConnectionNameLength) {
    return QStringLiteral("The %1 name is longer than %2 characters: %3")
        .arg(QLatin1String(what)).arg(kMaxConnectionNameLength).arg(Elided(name, 60));
  }
  for (QChar c : separators) {
    if (name.contains(c)) {
      return QStringLiteral("The %1 name \"%2\" may not hold \"%3\": the monitor's name uses it as a separator")
          .arg(QLatin1String(what), Elided(name, 60), c);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<QString> ConnectionNameProblem(const QString& server, const QString& source) {
  // The server goes first, so when both names are wrong only its problem is returned. "a/b" is
  // refused as a server but passes as a source.
  if (auto problem = NameProblem("server", server, QStringLiteral(",/"))) return problem;
  return NameProblem("source", source, QStringLiteral(","));
}

QString MonitorDisplayName(const QString& server, const QString& source, const QString& suffix) {
  return QStringLiteral("KelLoupe://") + server + QLatin1Char('/') + source + suffix;
}

QString Elided(const QString& text, qsizetype maxLength) {
  if (text.size() <= maxLength) return text;
  return text.left(maxLength) + QStringLiteral("...");
}

}  // namespace kel::view
