// LoupeView [SERVER SOURCE]: the real-time message viewer. With a server and a source it starts monitoring
// at once. SIGINT and SIGTERM close the window as the user would (monitoring stopped, settings and the disk
// log saved). LOUPEVIEW_SNAPSHOT=FILE.png saves the window's picture and its rows at close.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include "LoupeView/PlatformBridge.h"
#include "LoupeView/frmMain.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t written = write(gSignalPipe[1], &byte, 1);
}

void CatchSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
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
  CatchSignals();
  QSocketNotifier signalNotifier(gSignalPipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &window, [&window] {
    char byte;
    [[maybe_unused]] ssize_t got = read(gSignalPipe[0], &byte, 1);
    window.close();
  });
  window.show();
  // Inside the event loop: a message box that loading shows must not outlive a close by signal.
  QTimer::singleShot(0, &window, [&window] { window.Form_Load(QApplication::arguments().mid(1)); });
  return app.exec();
}
