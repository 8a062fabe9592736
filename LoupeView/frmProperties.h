#pragma once
// Properties: the connection, the display columns and the disk-log columns and format, written straight into
// the viewer's configuration on OK.
#include <QList>
#include <string_view>

#include "LoupeView/TabbedDialog.h"
#include "LoupeView/ViewerState.h"

class QCheckBox;
class QLineEdit;
class QRadioButton;

namespace kel::view {

class frmProperties final : public TabbedDialog {
  Q_OBJECT
 public:
  frmProperties(ViewerState* state, QWidget* parent = nullptr);

 private:
  struct FlagBox {
    QCheckBox* box;
    qint16* flag;  // inside state_->config
  };

  void Form_Load();
  void cmdOK_Click() override;
  // A check box for the configuration's 16-bit field (a column's display or log flag).
  void AddFlag(QWidget* frame, std::string_view name, std::string_view caption, int field, int index);

  ViewerState* state_;  // the main window's; outlives the dialog
  QLineEdit* txtServer_;
  QLineEdit* txtSource_;
  QCheckBox* chkEnableLog_;
  QRadioButton* chkCSV_;
  QRadioButton* chkXML_;
  QList<FlagBox> flags_;
};

}  // namespace kel::view
