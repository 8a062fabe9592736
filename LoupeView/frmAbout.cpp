/*
 * Builds the modal About box in its constructor, with the texts on top and a button row below, and
 * connects the two buttons. OK closes the dialog through accept. System Info tries the names from
 * SystemInfoTools in turn, and a warning box appears when none of them starts.
 */
#include "LoupeView/frmAbout.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace kel::view {

QString VersionText() {
  return QStringLiteral("Version %1.%2.%3").arg(KEL_VIEW_VERSION_MAJOR).arg(KEL_VIEW_VERSION_MINOR).arg(KEL_VIEW_VERSION_PATCH);
}

// Built at the first call and shared afterwards, so the returned reference stays valid for the
// rest of the program.
const QStringList& frmAbout::SystemInfoTools() {
  static const QStringList tools{QStringLiteral("hardinfo2"), QStringLiteral("hardinfo"),
                                 QStringLiteral("gnome-system-monitor"), QStringLiteral("plasma-systemmonitor")};
  return tools;
}

frmAbout::frmAbout(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmAbout"));
  QString title = QCoreApplication::applicationName();
  setWindowTitle(QStringLiteral("About ") + title);
  auto* layout = new QVBoxLayout(this);
  // The labels start without a parent; adding them to the layout gives them to the dialog, which
  // then deletes them.
  auto* lblTitle = new QLabel(title);
  lblTitle->setObjectName(QStringLiteral("lblTitle"));
  QFont big = lblTitle->font();
  big.setPointSizeF(big.pointSizeF() * 1.5);
  big.setBold(true);
  lblTitle->setFont(big);
  auto* lblVersion = new QLabel(VersionText());
  lblVersion->setObjectName(QStringLiteral("lblVersion"));
  auto* lblDescription = new QLabel(QStringLiteral("Real-time Message Viewer"));
  layout->addWidget(lblTitle);
  layout->addWidget(lblVersion);
  layout->addWidget(lblDescription);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("cmdOK"));
  ok->setDefault(true);
  QPushButton* sysInfo = buttons->addButton(QStringLiteral("&System Info..."), QDialogButtonBox::ActionRole);
  sysInfo->setObjectName(QStringLiteral("cmdSysInfo"));
  layout->addWidget(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(sysInfo, &QPushButton::clicked, this, &frmAbout::cmdSysInfo_Click);
}

void frmAbout::cmdSysInfo_Click() {
  for (const QString& tool : SystemInfoTools()) {
    QString program = QStandardPaths::findExecutable(tool);
    // A tool that is found but fails to start does not end the search: the next name is tried. The
    // started program is detached, so it keeps running after the viewer closes.
    if (!program.isEmpty() && QProcess::startDetached(program, {})) return;
  }
  QMessageBox box(QMessageBox::Warning, windowTitle(), QStringLiteral("System Information Is Unavailable At This Time"),
                  QMessageBox::Ok, this);
  box.exec();
}

}  // namespace kel::view
