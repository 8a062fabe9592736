/*
 * Reads and writes the viewer's settings through a short-lived group object, and converts between
 * stored twips and screen pixels. Each reader checks the stored text and falls back to a default
 * or drops the entry, so callers get values in range even from a hand-edited file. Placement
 * reading only rejects absurd numbers; whether the window lands on a present screen is decided
 * separately, in VisiblePlacement, when it is to be shown.
 */
#include "LoupeView/ViewerSettings.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <cmath>
#include <limits>
#include <optional>

#include "LoupeView/ViewerState.h"

namespace kel::view {
namespace {

const QString kGroup = QStringLiteral("Settings");

// Opened per use: the settings are read at load and written at unload, and the file's location follows
// XDG_CONFIG_HOME at that moment.
class SettingsGroup {
 public:
  SettingsGroup() : settings_(SettingsFilePath(), QSettings::IniFormat) { settings_.beginGroup(kGroup); }
  QString Text(const QString& key) const { return settings_.value(key).toString(); }
  bool Has(const QString& key) const { return settings_.contains(key); }
  void Set(const QString& key, const QString& value) { settings_.setValue(key, value); }
  void Remove(const QString& key) { settings_.remove(key); }

 private:
  // Its destructor writes pending changes to the file, so a setter called on a temporary group is
  // stored by the end of that statement.
  QSettings settings_;
};

double ReadSingle(const SettingsGroup& s, const QString& key, double fallback) {
  bool ok = false;
  // A missing key gives empty text, which fails to convert and so yields the fallback. Text such
  // as "nan" or "inf" does convert, hence the isfinite check.
  float value = s.Text(key).trimmed().toFloat(&ok);
  return ok && std::isfinite(value) ? value : fallback;
}

// Nine significant digits are enough for a float to read back as exactly the same value.
QString SingleText(double value) { return QString::number(static_cast<float>(value), 'g', 9); }

// Indexes start at 0 but keys at 1: index 0 is RecentFile1.
QString RecentKey(int index) { return QStringLiteral("RecentFile%1").arg(index + 1); }

}  // namespace

QString SettingsFilePath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an empty one; otherwise the file would depend on
  // the working directory.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
  return config + QStringLiteral("/LoupeView/LoupeView.conf");
}

bool HasWindowPlacement() {
  SettingsGroup s;
  return s.Has(QStringLiteral("MainWidth")) && s.Has(QStringLiteral("MainHeight"));
}

QRect FirstRunPlacement() {
  QSize size(1000, 650);
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return QRect(QPoint(0, 0), size);
  QRect area = primary->availableGeometry();
  // On an available area of 1000x600 the limit is 900x540, so both sides shrink; on 1920x1080 the
  // size stays 1000x650.
  size = size.boundedTo(area.size() * 0.9);
  return QRect(area.center() - QPoint(size.width() / 2, size.height() / 2), size);
}

WindowPlacement ReadWindowPlacement() {
  SettingsGroup s;
  WindowPlacement defaults;
  WindowPlacement p;
  p.left = ReadSingle(s, QStringLiteral("MainLeft"), defaults.left);
  p.top = ReadSingle(s, QStringLiteral("MainTop"), defaults.top);
  p.width = ReadSingle(s, QStringLiteral("MainWidth"), defaults.width);
  p.height = ReadSingle(s, QStringLiteral("MainHeight"), defaults.height);
  // A window too small to see or larger than any screen could be is a garbled value.
  constexpr double kMaxTwips = 1e6;
  // The lower limit is 50 pixels, or 750 twips. Each field falls back on its own, so a bad width
  // does not discard a good height.
  if (p.width < kTwipsPerPixel * 50 || p.width > kMaxTwips) p.width = defaults.width;
  if (p.height < kTwipsPerPixel * 50 || p.height > kMaxTwips) p.height = defaults.height;
  // Negative positions are kept, since a screen may lie left of or above the primary one.
  if (std::fabs(p.left) > kMaxTwips) p.left = defaults.left;
  if (std::fabs(p.top) > kMaxTwips) p.top = defaults.top;
  return p;
}

void WriteWindowPlacement(const WindowPlacement& p) {
  SettingsGroup s;
  s.Set(QStringLiteral("MainLeft"), SingleText(p.left));
  s.Set(QStringLiteral("MainTop"), SingleText(p.top));
  s.Set(QStringLiteral("MainWidth"), SingleText(p.width));
  s.Set(QStringLiteral("MainHeight"), SingleText(p.height));
}

QString ReadLogFileFolder() { return SettingsGroup().Text(QStringLiteral("LogFileFolder")); }

qint16 ReadDisplayCnt() {
  SettingsGroup s;
  bool ok = false;
  int count = s.Text(QStringLiteral("DisplayCnt")).trimmed().toInt(&ok);
  // The range is checked while the number is still an int: 40000 gives the default instead of
  // wrapping to a negative qint16.
  if (!ok || count < kMinDisplayCnt || count > std::numeric_limits<qint16>::max()) return kDefaultDisplayCnt;
  return static_cast<qint16>(count);
}

void WriteLogFileFolder(const QString& folder) { SettingsGroup().Set(QStringLiteral("LogFileFolder"), folder); }

void WriteDisplayCnt(qint16 count) { SettingsGroup().Set(QStringLiteral("DisplayCnt"), QString::number(count)); }

QStringList ReadRecentFiles() {
  SettingsGroup s;
  QStringList files;
  for (int i = 0; i < kRecentFileCount; ++i) {
    QString file = s.Text(RecentKey(i));
    // Empty slots and repeats are skipped, so the result has no gaps: "a", "", "a" reads as just
    // "a".
    if (!file.isEmpty() && !files.contains(file)) files.append(file);
  }
  return files;
}

void WriteRecentFiles(const QStringList& files) {
  SettingsGroup s;
  for (int i = 0; i < kRecentFileCount; ++i) {
    if (i < files.size()) {
      s.Set(RecentKey(i), files[i]);
    } else {
      // Clears the slots beyond a shorter list, or old entries would come back at the next read.
      s.Remove(RecentKey(i));
    }
  }
}

QMap<QString, int> ReadColumnWidths() {
  constexpr int kMinWidth = 10, kMaxWidth = 5000;
  QMap<QString, int> widths;
  for (const QString& entry : SettingsGroup().Text(QStringLiteral("ColumnWidths")).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    QString name = entry.section(QLatin1Char('='), 0, 0).trimmed();
    bool ok = false;
    // Everything after the first "=" must be a number, so "Time=190=3" is dropped. From
    // "Time=190,Code=5" only Time remains, as 5 is below the minimum. A repeated name keeps its
    // last valid width.
    int width = entry.section(QLatin1Char('='), 1).trimmed().toInt(&ok);
    if (ok && !name.isEmpty() && width >= kMinWidth && width <= kMaxWidth) widths.insert(name, width);
  }
  return widths;
}

void WriteColumnWidths(const QMap<QString, int>& widths) {
  QStringList entries;
  for (auto it = widths.begin(); it != widths.end(); ++it) entries.append(QStringLiteral("%1=%2").arg(it.key()).arg(it.value()));
  SettingsGroup().Set(QStringLiteral("ColumnWidths"), entries.join(QLatin1Char(',')));
}

QRect PixelsOf(const WindowPlacement& p) {
  // Rounds to the nearest pixel: the default 1000 twips give 67 and 6500 give 433.
  auto px = [](double twips) { return static_cast<int>(std::lround(twips / kTwipsPerPixel)); };
  return QRect(px(p.left), px(p.top), px(p.width), px(p.height));
}

WindowPlacement TwipsOf(const QRect& r) {
  // Whole pixels times 15 divide back exactly, so PixelsOf returns the same rectangle and saving
  // repeatedly does not make the window drift.
  return WindowPlacement{double(r.x()) * kTwipsPerPixel, double(r.y()) * kTwipsPerPixel,
                         double(r.width()) * kTwipsPerPixel, double(r.height()) * kTwipsPerPixel};
}

QRect VisiblePlacement(const WindowPlacement& placement) {
  // Visible enough to be moved and resized: the window's top-left corner lies on a screen, and the window is
  // no larger than that screen.
  auto placed = [](const QRect& window) -> std::optional<QRect> {
    for (QScreen* screen : QGuiApplication::screens()) {
      QRect area = screen->availableGeometry();
      // The first screen that holds the corner wins. A 2000x900 window on a 1920x1080 area keeps
      // its corner and becomes 1920x900, so it may still reach past the screen's edge.
      if (area.contains(window.topLeft())) return QRect(window.topLeft(), window.size().boundedTo(area.size()));
    }
    return std::nullopt;
  };
  if (auto window = placed(PixelsOf(placement))) return *window;
  QRect fallback = PixelsOf(WindowPlacement{});
  if (auto window = placed(fallback)) return *window;
  QScreen* primary = QGuiApplication::primaryScreen();
  // With no screen at all there is nothing to fit to, so the default rectangle is returned as it
  // is.
  if (!primary) return fallback;
  QRect area = primary->availableGeometry();
  QSize size = fallback.size().boundedTo(area.size());
  return QRect(area.center() - QPoint(size.width() / 2, size.height() / 2), size);
}

}  // namespace kel::view
