/*
 * Shows one record as plain text in a read-only dialog: a line for each log column except the
 * parameter values, then a line for each parameter the record holds. ShowRecord replaces the whole
 * text, so one dialog can serve many records. Copy takes the text from the field itself, so the
 * clipboard gets what is shown.
 */
#include "LoupeView/frmDetail.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "LoupeView/DisplayColumns.h"

namespace kel::view {

QString DetailText(const LogRecord& r) {
  QStringList lines;
  for (const loupe::LogColumnInfo& info : loupe::LogColumns()) {
    // Parameter values are listed from the record below instead, so their number follows the
    // record and not the column table.
    if (info.property == loupe::ItemProperty::kParameterValue) continue;
    // Hex columns show both forms, the property's text and then the cell's text after 0x. Passing
    // both to one arg call keeps a percent sign in the first from being taken as a placeholder.
    QString value = info.hex ? QStringLiteral("%1 (0x%2)").arg(PropertyText(r, info), CellText(r, info.id))
                             : PropertyText(r, info);
    lines.append(QString::fromLatin1(info.header.data(), static_cast<qsizetype>(info.header.size())) +
                 QStringLiteral(": ") + value);
  }
  for (qsizetype k = 0; k < r.parameters.size(); ++k) {
    lines.append(QStringLiteral("Parameter %1: %2").arg(k + 1).arg(r.parameters[k]));
  }
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

frmDetail::frmDetail(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("frmDetail"));
  setWindowTitle(QStringLiteral("Details"));
  auto* layout = new QVBoxLayout(this);
  txtDetail_ = new QPlainTextEdit;
  txtDetail_->setObjectName(QStringLiteral("txtDetail"));
  txtDetail_->setReadOnly(true);
  txtDetail_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  txtDetail_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(txtDetail_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  QPushButton* copy = buttons->addButton(QStringLiteral("&Copy"), QDialogButtonBox::ActionRole);
  copy->setObjectName(QStringLiteral("cmdCopy"));
  connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(Text()); });
  // Close has the reject role, so pressing it arrives here as rejected.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  layout->addWidget(buttons);
  resize(520, 420);
}

void frmDetail::ShowRecord(const LogRecord* record) {
  // A null record is allowed and replaces the previous item's text with the notice.
  txtDetail_->setPlainText(record ? DetailText(*record) : QStringLiteral("No item is selected."));
}

QString frmDetail::Text() const { return txtDetail_->toPlainText(); }

}  // namespace kel::view
