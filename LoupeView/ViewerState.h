#pragma once
// The state the main window and its dialogs share. One object, owned by the main window; the viewer has one
// thread, so nothing here is locked.
#include <QString>

#include "LoupeView/ViewerConfiguration.h"

namespace kel::view {

enum class RunMode {
  RealTime,  // items are shown and written to the viewer's own disk log
  DiskLog,   // the monitor records the source into the log folder; the viewer shows items and writes nothing
  DiskRead,  // the monitor replays a recorded file; the viewer writes items to its disk log and shows nothing
};

inline constexpr qint16 kDefaultDisplayCnt = 750;
inline constexpr qint16 kMinDisplayCnt = 2;

struct ViewerState {
  ViewerConfiguration config;
  QString logFileFolder;  // as the user entered it; empty means the default folder (EffectiveLogFolder)
  qint16 displayCnt = kDefaultDisplayCnt;
  RunMode mode = RunMode::RealTime;
  QString diskFileNumber;  // the recorded file DiskRead plays: "0", "3", ... "21"
  QString configPath;      // empty until a configuration is opened or saved
  bool dirty = false;
};

// The folder the disk log and the monitor's recordings use: LogFileFolder, or $XDG_STATE_HOME/LoupeView
// (else ~/.local/state/LoupeView) when it is empty. Never ends with "/".
QString EffectiveLogFolder(const QString& logFileFolder);

}  // namespace kel::view
