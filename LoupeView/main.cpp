// LoupeView [SERVER SOURCE]: the real-time message viewer. With a server and a source it starts monitoring
// at once. SIGINT and SIGTERM close the window as the user would (monitoring stopped, settings and the disk
// log saved), without waiting for anyone. LOUPEVIEW_SNAPSHOT=FILE.png saves the window's picture and its rows
// at close.
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QTimer>

#include "LoupeView/PlatformBridge.h"
#include "LoupeView/QuitSignals.h"
#include "LoupeView/frmMain.h"

namespace {

constexpr char kUsage[] =
    "Usage: LoupeView [SERVER SOURCE]\n"
    "The real-time message viewer: shows the log items of one source live, and logs them to disk.\n"
    "  SERVER SOURCE  monitor SOURCE on SERVER (\".\" is this machine) at once, with the default columns\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "Settings: $XDG_CONFIG_HOME/LoupeView/LoupeView.conf; logs: $XDG_STATE_HOME/LoupeView/ unless Options say.\n";

}  // namespace

int main(int argc, char** argv) {
  // Before Qt: these need no display, and Qt aborts without one.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("LoupeView %d.%d.%d\n", KEL_VIEW_VERSION_MAJOR, KEL_VIEW_VERSION_MINOR, KEL_VIEW_VERSION_PATCH);
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("LoupeView"));
  QApplication::setApplicationVersion(QStringLiteral("%1.%2.%3").arg(KEL_VIEW_VERSION_MAJOR).arg(KEL_VIEW_VERSION_MINOR).arg(KEL_VIEW_VERSION_PATCH));
  kel::view::GuiApartment apartment;
  if (!apartment.Error().isEmpty()) {
    QMessageBox::critical(nullptr, QStringLiteral("LoupeView"), apartment.Error());
    return 1;
  }
  // Without a font every row renders as boxes, and Qt says nothing about it.
  if (QFontDatabase::families().isEmpty()) {
    qWarning("LoupeView: no fonts are installed, so text shows as boxes (scripts/install-deps installs fonts-dejavu-core)");
  }
  kel::view::MessagePump pump;
  kel::view::frmMain window;
  kel::view::QuitSignals quitSignals([&window] { window.CloseOnSignal(); });
  window.show();
  // Inside the event loop: a message box that loading shows must not outlive a close by signal.
  QTimer::singleShot(0, &window, [&window] { window.Form_Load(QApplication::arguments().mid(1)); });
  return app.exec();
}
