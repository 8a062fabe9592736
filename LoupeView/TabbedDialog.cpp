/*
 * Builds a modal dialog whose pages are placed by hand instead of by a layout. A click on a tab
 * and Ctrl+Tab both change the tab bar's current index, and its change signal runs LayOutPages, as
 * showing and resizing the dialog do. OK goes to the derived class's cmdOK_Click, which closes the
 * dialog through AcceptChecked, while Cancel closes it directly.
 */
#include "LoupeView/TabbedDialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QVBoxLayout>

#include "LoupeView/ViewerSettings.h"

namespace kel::view {
namespace {
constexpr int kPageLeftTwips = 210;
constexpr int kHiddenLeftTwips = -20000;
}  // namespace

TabbedDialog::TabbedDialog(const QString& caption, const QList<TabSpec>& tabs, QWidget* parent) : QDialog(parent) {
  setWindowTitle(caption);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  tbsOptions_ = new QTabBar(this);
  tbsOptions_->setObjectName(QStringLiteral("tbsOptions"));
  tbsOptions_->setDrawBase(true);
  layout->addWidget(tbsOptions_);
  pageArea_ = new QWidget(this);
  pageArea_->setMinimumSize(420, 300);
  layout->addWidget(pageArea_, 1);
  for (const TabSpec& tab : tabs) {
    int index = tbsOptions_->addTab(QString::fromUtf8(tab.caption));
    tbsOptions_->setTabData(index, QString::fromUtf8(tab.key));
    tbsOptions_->setTabToolTip(index, QString::fromUtf8(tab.toolTip));
    auto* page = new QWidget(pageArea_);
    page->setObjectName(QStringLiteral("picOptions%1").arg(index));
    picOptions_.append(page);
  }
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("cmdOK"));
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cmdCancel"));
  layout->addWidget(buttons);
  // The lambda calls the pure virtual cmdOK_Click only at the click, when the derived object is
  // complete; a call from this constructor could not reach the override.
  connect(ok, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
  connect(cancel, &QPushButton::clicked, this, [this] {
    bCancelled = true;
    reject();
  });
  // Connected after the tabs are added, so adding the first one lays nothing out; showing the
  // dialog does that.
  connect(tbsOptions_, &QTabBar::currentChanged, this, [this] { tbsOptions_Click(); });
  auto* next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
  connect(next, &QShortcut::activated, this,
          [this] { tbsOptions_->setCurrentIndex((tbsOptions_->currentIndex() + 1) % tbsOptions_->count()); });
}

void TabbedDialog::AcceptChecked() {
  bCancelled = false;
  accept();
}

void TabbedDialog::ShowValidationMessage(const QString& text) {
  QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text, QMessageBox::Ok, this);
  box.exec();
}

void TabbedDialog::tbsOptions_Click() { LayOutPages(); }

void TabbedDialog::LayOutPages() {
  int selected = tbsOptions_->currentIndex();
  // Leaves a 14-pixel margin on both sides: 2 * 210 / 15 = 28, so an area 420 pixels wide gives a
  // page of 392.
  QSize size(pageArea_->width() - 2 * kPageLeftTwips / kTwipsPerPixel, pageArea_->height());
  for (int i = 0; i < picOptions_.size(); ++i) {
    bool current = i == selected;
    picOptions_[i]->setGeometry((current ? kPageLeftTwips : kHiddenLeftTwips) / kTwipsPerPixel, 0, size.width(),
                                size.height());
    // Pages moved out of sight still count as visible to Qt; disabling them keeps the Tab key from
    // reaching their controls.
    picOptions_[i]->setEnabled(current);
  }
}

void TabbedDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  LayOutPages();
  // Centred on the first show only, so a dialog shown again stays where the user moved it.
  if (centred_) return;
  centred_ = true;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

void TabbedDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  LayOutPages();
}

}  // namespace kel::view
