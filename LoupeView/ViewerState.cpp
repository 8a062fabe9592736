/*
 * Picks the log folder afresh at each call and cuts trailing slashes, "/logs//" to "/logs"; a lone
 * "/" is kept, since cutting it would leave no path.
 */
#include "LoupeView/ViewerState.h"

#include <QDir>

namespace kel::view {

QString EffectiveLogFolder(const QString& logFileFolder) {
  QString folder = logFileFolder;
  if (folder.isEmpty()) {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) state = QDir::homePath() + QStringLiteral("/.local/state");
    folder = state + QStringLiteral("/LoupeView");
  }
  while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
  return folder;
}

}  // namespace kel::view
