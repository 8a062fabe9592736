/*
 * Builds a two-page options dialog over a viewer state that it edits in place. The constructor
 * creates every control and then runs Form_Load, which copies the state into them and so must come
 * last. cmdOK_Click goes the other way and reaches AcceptChecked unless disk reading is chosen
 * without a file number. There is no working copy, so each assignment takes effect in the shared
 * state at once.
 */
#include "LoupeView/frmOptions.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

namespace kel::view {
namespace {

// What the text boxes take: a path as long as the system allows, a 16-bit number with room for blanks.
constexpr int kMaxFolderLength = 4096;
constexpr int kMaxCountLength = 10;

}  // namespace

frmOptions::frmOptions(ViewerState* state, QWidget* parent)
    : TabbedDialog(QStringLiteral("Options"),
                   {{"Directories", "Group1", "Set Options for Connection"}, {"Display", "Group2", "Set Options for Display"}},
                   parent),
      state_(state) {
  setObjectName(QStringLiteral("frmOptions"));
  auto* directories = new QVBoxLayout(Page(0));
  auto* folderForm = new QFormLayout;
  txtLogFileFolder_ = new QLineEdit;
  txtLogFileFolder_->setObjectName(QStringLiteral("txtLogFileFolder"));
  txtLogFileFolder_->setMaxLength(kMaxFolderLength);
  folderForm->addRow(QStringLiteral("Log File Folder:"), txtLogFileFolder_);
  directories->addLayout(folderForm);

  bRealTime_ = new QRadioButton(QStringLiteral("Real Time"));
  bRealTime_->setObjectName(QStringLiteral("bRealTime"));
  directories->addWidget(bRealTime_);
  auto* nonRealTime = new QGroupBox(QStringLiteral("Non RealTime"));
  auto* nonRealTimeLayout = new QVBoxLayout(nonRealTime);
  bDiskLog_ = new QRadioButton(QStringLiteral("Log"));
  bDiskLog_->setObjectName(QStringLiteral("bDiskLog"));
  bDiskRead_ = new QRadioButton(QStringLiteral("Read"));
  bDiskRead_->setObjectName(QStringLiteral("bDiskRead"));
  textFileNum_ = new QComboBox;
  textFileNum_->setObjectName(QStringLiteral("textFileNum"));
  textFileNum_->setEditable(true);
  textFileNum_->addItems({QStringLiteral("0"), QStringLiteral("3"), QStringLiteral("6"), QStringLiteral("9"),
                          QStringLiteral("12"), QStringLiteral("15"), QStringLiteral("18"), QStringLiteral("21")});
  // The buttons sit in two frames, and a frame groups only its own: one group holds all three.
  auto* modes = new QButtonGroup(this);
  for (QRadioButton* mode : {bRealTime_, bDiskLog_, bDiskRead_}) modes->addButton(mode);
  nonRealTimeLayout->addWidget(bDiskLog_);
  nonRealTimeLayout->addWidget(bDiskRead_);
  nonRealTimeLayout->addWidget(textFileNum_);
  directories->addWidget(nonRealTime);
  directories->addStretch();

  auto* display = new QVBoxLayout(Page(1));
  auto* countForm = new QFormLayout;
  txtItemCnt_ = new QLineEdit;
  txtItemCnt_->setObjectName(QStringLiteral("txtItemCnt"));
  txtItemCnt_->setMaxLength(kMaxCountLength);
  countForm->addRow(QStringLiteral("# of Items to show:"), txtItemCnt_);
  display->addLayout(countForm);
  display->addWidget(new QGroupBox(QStringLiteral("Sample 2")), 1);

  Form_Load();
}

void frmOptions::Form_Load() {
  txtLogFileFolder_->setText(state_->logFileFolder);
  txtItemCnt_->setText(QString::number(state_->displayCnt));
  // Checked whatever state_->mode holds, so OK with the buttons untouched stores RealTime even if
  // the mode was DiskRead before. The shared group is exclusive, so this also clears the other
  // two.
  bRealTime_->setChecked(true);
  // Adding the items made the first one, 0, current. Blanking the edit text makes the user choose
  // a number, and the empty check in cmdOK_Click relies on that.
  textFileNum_->setCurrentText(QString());
}

void frmOptions::cmdOK_Click() {
  // Each value is assigned as it is checked: a later refusal keeps what was assigned before it.
  state_->logFileFolder = txtLogFileFolder_->text();
  bool ok = false;
  // toShort clears ok for text that is no number and for values outside 16 bits: " 25 " gives 25,
  // while "40000" is refused like "abc".
  qint16 count = txtItemCnt_->text().trimmed().toShort(&ok);
  // A refusal here does not return: the old displayCnt stays, and the mode below is still stored.
  if (!ok || count < kMinDisplayCnt) {
    Q_EMIT beeped();
    QApplication::beep();
  } else {
    state_->displayCnt = count;
  }
  state_->mode = bDiskRead_->isChecked() ? RunMode::DiskRead : bDiskLog_->isChecked() ? RunMode::DiskLog : RunMode::RealTime;
  if (state_->mode == RunMode::DiskRead) {
    // Only disk reading takes the number; in the other two modes diskFileNumber keeps its earlier
    // value.
    state_->diskFileNumber = textFileNum_->currentText();
    if (state_->diskFileNumber.isEmpty()) {
      ShowValidationMessage(QStringLiteral("Please select a value for DiskFile Number"));
      return;
    }
  }
  AcceptChecked();
}

}  // namespace kel::view
