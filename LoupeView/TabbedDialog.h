#pragma once
// What frmOptions and frmProperties share: the tab strip tbsOptions over the pages picOptions, where the
// selected tab's page sits at 210 twips from the left and is enabled and every other page is moved out of
// sight (-20000 twips) and disabled; Ctrl+Tab selects the next tab, from the last the first; the dialog is
// centred on the screen when it loads; bCancelled tells the main window how it was closed.
#include <QDialog>
#include <QList>

class QTabBar;
class QDialogButtonBox;

namespace kel::view {

struct TabSpec {
  const char* caption;
  const char* key;
  const char* toolTip;
};

class TabbedDialog : public QDialog {
  Q_OBJECT
 public:
  bool bCancelled = true;

  QTabBar* Tabs() const { return tbsOptions_; }
  QWidget* Page(int index) const { return picOptions_[index]; }

 protected:
  TabbedDialog(const QString& caption, const QList<TabSpec>& tabs, QWidget* parent);
  // Called by OK after the dialog's own checks: bCancelled False, and the dialog closes.
  void AcceptChecked();
  virtual void cmdOK_Click() = 0;
  // A message with an OK button over the dialog, titled with the application's title.
  void ShowValidationMessage(const QString& text);

  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void tbsOptions_Click();
  void LayOutPages();

  QTabBar* tbsOptions_ = nullptr;
  QWidget* pageArea_ = nullptr;
  QList<QWidget*> picOptions_;
  bool centred_ = false;
};

}  // namespace kel::view
