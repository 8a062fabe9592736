#include "LoupeView/frmProperties.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "LoupeView/ConnectionName.h"

namespace kel::view {

frmProperties::frmProperties(ViewerState* state, QWidget* parent)
    : TabbedDialog(QStringLiteral("Properties"),
                   {{"Connection", "Group1", "Set Options for Group 1"},
                    {"Display", "Group2", "Set Options for Group 2"},
                    {"Log", "Group3", "Set Options for Group 3"}},
                   parent),
      state_(state) {
  setObjectName(QStringLiteral("frmProperties"));
  auto* connection = new QFormLayout(Page(0));
  txtServer_ = new QLineEdit;
  txtServer_->setObjectName(QStringLiteral("txtServer"));
  txtSource_ = new QLineEdit;
  txtSource_->setObjectName(QStringLiteral("txtSource"));
  for (QLineEdit* name : {txtServer_, txtSource_}) name->setMaxLength(kMaxConnectionNameLength);
  connection->addRow(QStringLiteral("Server:"), txtServer_);
  connection->addRow(QStringLiteral("Source:"), txtSource_);

  DisplayFlags& d = state_->config.display;
  auto* displayLayout = new QVBoxLayout(Page(1));
  auto* displayFrame = new QGroupBox(QStringLiteral(" Columns "));
  new QGridLayout(displayFrame);
  displayLayout->addWidget(displayFrame);
  displayLayout->addStretch();
  const std::tuple<const char*, const char*, qint16*> displayBoxes[] = {
      {"chkSev", "Severity", &d.severity},
      {"chkCategory", "Category", &d.category},
      {"chkCode", "Code", &d.code},
      {"chkCLSID", "CLSID", &d.clsid},
      {"chkCode32", "Code32 (hex)", &d.code32},
      {"chkDesc", "Description", &d.description},
      {"chkFileName", "File Name", &d.fileName},
      {"chkFuncName", "Function Name", &d.functionName},
      {"chkIID", "IID", &d.iid},
      {"chkLineNum", "Line Number", &d.lineNumber},
      {"chkResult", "Result (hex)", &d.resultCode},
      {"chkTime", "Time", &d.time},
      {"chkParamCnt", "Parameter Count", &d.parameterCount},
      {"chkParam1", "Parameter1", &d.parameter[0]},
      {"chkParam2", "Parameter 2", &d.parameter[1]},
      {"chkParam3", "Parameter 3", &d.parameter[2]},
      {"chkParam4", "Parameter 4", &d.parameter[3]},
      {"chkParam5", "Paramter 5", &d.parameter[4]},
  };
  int index = 0;
  for (const auto& [name, caption, flag] : displayBoxes) AddFlag(displayFrame, name, caption, flag, index++);

  LogFlags& l = state_->config.log;
  auto* logLayout = new QVBoxLayout(Page(2));
  chkEnableLog_ = new QCheckBox(QStringLiteral("Enable Logging"));
  chkEnableLog_->setObjectName(QStringLiteral("chkEnableLog"));
  logLayout->addWidget(chkEnableLog_);
  auto* formatFrame = new QGroupBox;
  auto* formatLayout = new QHBoxLayout(formatFrame);
  chkCSV_ = new QRadioButton(QStringLiteral("CSV"));
  chkCSV_->setObjectName(QStringLiteral("chkCSV"));
  chkXML_ = new QRadioButton(QStringLiteral("XML"));
  chkXML_->setObjectName(QStringLiteral("chkXML"));
  formatLayout->addWidget(chkCSV_);
  formatLayout->addWidget(chkXML_);
  logLayout->addWidget(formatFrame);
  auto* logFrame = new QGroupBox(QStringLiteral(" Columns "));
  new QGridLayout(logFrame);
  logLayout->addWidget(logFrame);
  logLayout->addStretch();
  const std::tuple<const char*, const char*, qint16*> logBoxes[] = {
      {"chkLogCLSID", "CLSID", &l.clsid},
      {"chkLogCode32", "Code32 (hex)", &l.code32},
      {"chkLogDesc", "Description", &l.description},
      {"chkLogFileName", "File Name", &l.fileName},
      {"chkLogFuncName", "Function Name", &l.functionName},
      {"chkLogIID", "IID", &l.iid},
      {"chkLogLineNum", "Line Number", &l.lineNumber},
      {"chkLogResult", "Result (hex)", &l.resultCode},
      {"chkLogParamCnt", "Parameter Count", &l.parameterCount},
      {"chkLogParam1", "Parameter1", &l.parameter[0]},
      {"chkLogParam2", "Parameter 2", &l.parameter[1]},
      {"chkLogParam3", "Parameter 3", &l.parameter[2]},
      {"chkLogParam4", "Parameter 4", &l.parameter[3]},
      {"chkLogParam5", "Paramter 5", &l.parameter[4]},
  };
  index = 0;
  for (const auto& [name, caption, flag] : logBoxes) AddFlag(logFrame, name, caption, flag, index++);

  Form_Load();
}

QCheckBox* frmProperties::AddFlag(QWidget* frame, const char* name, const char* caption, qint16* flag, int index) {
  constexpr int kRows = 7;
  auto* box = new QCheckBox(QString::fromUtf8(caption));
  box->setObjectName(QString::fromUtf8(name));
  static_cast<QGridLayout*>(frame->layout())->addWidget(box, index % kRows, index / kRows);
  flags_.append({box, flag});
  return box;
}

void frmProperties::Form_Load() {
  txtServer_->setText(state_->config.server);
  txtSource_->setText(state_->config.source);
  for (const FlagBox& f : flags_) f.box->setChecked(*f.flag != 0);
  chkEnableLog_->setChecked(state_->config.enableLogging != 0);
  (state_->config.logFormat == kLogFormatCsv ? chkCSV_ : chkXML_)->setChecked(true);
}

void frmProperties::cmdOK_Click() {
  if (txtSource_->text().isEmpty()) {
    ShowValidationMessage(QStringLiteral("Missing source name"));
    return;
  }
  if (std::optional<QString> problem = ConnectionNameProblem(txtServer_->text(), txtSource_->text())) {
    ShowValidationMessage(*problem);
    return;
  }
  if (txtServer_->text().isEmpty()) txtServer_->setText(QStringLiteral("."));
  ViewerConfiguration& c = state_->config;
  c.server = txtServer_->text();
  c.source = txtSource_->text();
  for (const FlagBox& f : flags_) *f.flag = f.box->isChecked() ? 1 : 0;
  c.enableLogging = chkEnableLog_->isChecked() ? 1 : 0;
  c.logFormat = chkCSV_->isChecked() ? kLogFormatCsv : kLogFormatXml;
  AcceptChecked();
}

}  // namespace kel::view
