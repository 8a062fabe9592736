#pragma once
// Details: every field and every parameter of the list's current item, as text the user can select and copy
// (Copy takes it all). Not modal; the main window shows the current item in it while it is open.
#include <QDialog>

#include "LoupeView/LogRecord.h"

class QPlainTextEdit;

namespace kel::view {

// "Server: .", "Time: 7/3/26 9:05:07.250 AM", ..., "Parameter 1: C:", one line each, every parameter the item
// has (not only the list's five).
QString DetailText(const LogRecord& record);

class frmDetail final : public QDialog {
  Q_OBJECT
 public:
  explicit frmDetail(QWidget* parent = nullptr);
  // Null: no item is current.
  void ShowRecord(const LogRecord* record);
  QString Text() const;

 private:
  QPlainTextEdit* txtDetail_;
};

}  // namespace kel::view
