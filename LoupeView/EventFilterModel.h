#pragma once
// The quick filter over lvEvents' rows: hides the rows none of whose shown cells contains the text (without
// regard to case). Hidden rows stay in the ring; clearing the text shows them again.
#include <QSortFilterProxyModel>

namespace kel::view {

class EventFilterModel final : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit EventFilterModel(QObject* parent = nullptr);
  void SetText(const QString& text);
  const QString& Text() const { return text_; }

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  QString text_;
};

}  // namespace kel::view
