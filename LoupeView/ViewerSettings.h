#pragma once
// The per-user settings: an INI file at $XDG_CONFIG_HOME/LoupeView/LoupeView.conf (else
// ~/.config/LoupeView/LoupeView.conf), group "Settings", every value a string. Window placement is kept in
// twips, 15 to the pixel. A value that does not convert to its type, or is out of its range, reads as its
// default.
#include <QMap>
#include <QRect>
#include <QString>
#include <QStringList>

namespace kel::view {

inline constexpr int kTwipsPerPixel = 15;
inline constexpr int kRecentFileCount = 3;

struct WindowPlacement {  // twips
  double left = 1000;
  double top = 1000;
  double width = 6500;
  double height = 6500;
  bool operator==(const WindowPlacement&) const = default;
};

QString SettingsFilePath();

// Whether a window size was ever stored; a first run has none.
bool HasWindowPlacement();
WindowPlacement ReadWindowPlacement();
void WriteWindowPlacement(const WindowPlacement& placement);
QString ReadLogFileFolder();
qint16 ReadDisplayCnt();  // 750 unless a number from 2 to 32767 is stored
void WriteLogFileFolder(const QString& folder);
void WriteDisplayCnt(qint16 count);
// The list's column widths the user set, in pixels, by the column's disk-log header ("Description"):
// "ColumnWidths" = "Description=420,Time=190". Widths out of 10 to 5000 pixels are left out.
QMap<QString, int> ReadColumnWidths();
void WriteColumnWidths(const QMap<QString, int>& widths);
// The configurations opened or saved last, newest first, at most three.
QStringList ReadRecentFiles();
void WriteRecentFiles(const QStringList& files);

QRect PixelsOf(const WindowPlacement& placement);
WindowPlacement TwipsOf(const QRect& pixels);
// The placement's window when its top-left corner lies on a screen (shrunk to that screen), else the default
// placement so, else (no screen holds that) a default-sized window centred on the primary screen.
QRect VisiblePlacement(const WindowPlacement& placement);
// A first run's window, large enough for the default columns and the status bar: 1000x650 pixels, at most 90%
// of the primary screen, centred on it.
QRect FirstRunPlacement();

}  // namespace kel::view
