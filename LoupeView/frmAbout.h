#pragma once
// About: the application's title, "Version MAJOR.MINOR.REVISION", OK, and System Info, which starts the first
// system-information tool found on PATH, else says none is available.
#include <QDialog>
#include <QStringList>

namespace kel::view {

class frmAbout final : public QDialog {
  Q_OBJECT
 public:
  explicit frmAbout(QWidget* parent = nullptr);

  // The programs System Info looks for, in order.
  static const QStringList& SystemInfoTools();

 private:
  void cmdSysInfo_Click();
};

QString VersionText();  // "Version 4.9.1"

}  // namespace kel::view
