#include "LoupeView/EventFilterModel.h"

#include "LoupeView/EventListModel.h"

namespace kel::view {

EventFilterModel::EventFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {}

void EventFilterModel::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  invalidateRowsFilter();
}

bool EventFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  if (text_.isEmpty()) return true;
  auto* events = static_cast<const EventListModel*>(sourceModel());
  const LogRecord& record = events->RecordAt(sourceRow);
  for (LogColumn column : events->Columns()) {
    if (CellText(record, column).contains(text_, Qt::CaseInsensitive)) return true;
  }
  return false;
}

}  // namespace kel::view
