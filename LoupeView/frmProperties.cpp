/*
 * Edits the viewer's configuration through a three-page dialog. The constructor walks the column
 * table and has AddFlag pair each check box with a pointer to its 16-bit field; Form_Load and
 * cmdOK_Click then loop over those pairs without naming a column. Form_Load runs last because it
 * needs the controls and the filled flags_. On OK, the checks come before the first write, so a
 * refused entry leaves the configuration as it was.
 */
#include "LoupeView/frmProperties.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "LoupeView/ConfigurationFile.h"
#include "LoupeView/ConnectionName.h"
#include "common/LogColumns.h"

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

  auto* displayLayout = new QVBoxLayout(Page(1));
  auto* displayFrame = new QGroupBox(QStringLiteral(" Columns "));
  // The layout installs itself on the frame it is given. AddFlag fetches it back through layout()
  // and casts it unchecked, so this must stay a QGridLayout; the same goes for logFrame.
  new QGridLayout(displayFrame);
  displayLayout->addWidget(displayFrame);
  displayLayout->addStretch();

  auto* logLayout = new QVBoxLayout(Page(2));
  chkEnableLog_ = new QCheckBox(QStringLiteral("Enable Logging"));
  chkEnableLog_->setObjectName(QStringLiteral("chkEnableLog"));
  logLayout->addWidget(chkEnableLog_);
  auto* formatFrame = new QGroupBox;
  auto* formatLayout = new QHBoxLayout(formatFrame);
  // Both buttons end up as children of formatFrame, and radio buttons with the same parent exclude
  // each other, so no QButtonGroup is needed.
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
  // One check box per flag of the column table, display and log alike, in the table's order.
  int displayed = 0, logged = 0;
  for (const loupe::LogColumnInfo& info : loupe::LogColumns()) {
    // A field of 0 means the column has no box on that page. Each page counts its own boxes, so a
    // skipped column leaves no hole in the grid.
    if (info.displayField != 0) AddFlag(displayFrame, info.displayBox, info.caption, info.displayField, displayed++);
    if (info.logField != 0) AddFlag(logFrame, info.logBox, info.caption, info.logField, logged++);
  }

  Form_Load();
}

void frmProperties::AddFlag(QWidget* frame, std::string_view name, std::string_view caption, int field, int index) {
  constexpr int kRows = 7;
  auto* box = new QCheckBox(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
  box->setObjectName(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  // Fills downwards, seven boxes to a column: index 9 goes to row 9 % 7 = 2, column 9 / 7 = 1.
  static_cast<QGridLayout*>(frame->layout())->addWidget(box, index % kRows, index / kRows);
  flags_.append({box, NumberField(&state_->config, field)});
}

void frmProperties::Form_Load() {
  txtServer_->setText(state_->config.server);
  txtSource_->setText(state_->config.source);
  // Any nonzero flag shows as checked, and OK writes it back as 1, so a stored 5 becomes 1.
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
  std::optional<QString> unstorable = UnstorableText(QStringLiteral("The server name"), txtServer_->text());
  if (!unstorable) unstorable = UnstorableText(QStringLiteral("The source name"), txtSource_->text());
  if (unstorable) {
    ShowValidationMessage(*unstorable);
    return;
  }
  // An empty server is stored as ".", this machine. The box itself is changed, so the assignment
  // below picks it up.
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
