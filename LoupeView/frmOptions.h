#pragma once
// Options: the disk-log folder, the list size and the run mode, written straight into the viewer's state on
// OK. The dialog always opens in Real Time mode.
#include "LoupeView/TabbedDialog.h"
#include "LoupeView/ViewerState.h"

class QLineEdit;
class QRadioButton;
class QComboBox;

namespace kel::view {

class frmOptions final : public TabbedDialog {
  Q_OBJECT
 public:
  frmOptions(ViewerState* state, QWidget* parent = nullptr);

 Q_SIGNALS:
  // A list size below 2 or not a 16-bit number was refused (the previous size stays).
  void beeped();

 private:
  void Form_Load();
  void cmdOK_Click() override;

  ViewerState* state_;  // the main window's; outlives the dialog
  QLineEdit* txtLogFileFolder_;
  QLineEdit* txtItemCnt_;
  QRadioButton* bRealTime_;
  QRadioButton* bDiskLog_;
  QRadioButton* bDiskRead_;
  QComboBox* textFileNum_;
};

}  // namespace kel::view
