/*
 * Decides which rows of the source model get through and which are painted as Find matches. A
 * setter that receives a new value stores it and invalidates the row filter, after which Qt puts
 * source rows to filterAcceptsRow again; the highlight only announces a background change. Quick
 * filter and highlight both search through RowContains, so they follow the columns the source
 * model has at that moment. The source must be an EventListModel, because Events casts to it
 * without a check.
 */
#include "LoupeView/EventFilterModel.h"

#include <algorithm>

#include "LoupeView/EventListModel.h"

namespace kel::view {

// Severity -2 gives class 0 and 7 gives class 3, so the result always indexes severityShown_
// within bounds.
int SeverityClassOf(qint16 severity) { return std::clamp<int>(severity, 0, kSeverityClasses - 1); }

QColor FindHighlightColor() { return QColor(186, 220, 255); }

bool RowContains(const EventListModel& model, int sourceRow, const QString& text) {
  if (text.isEmpty()) return false;
  const LogRecord& record = model.RecordAt(sourceRow);
  for (LogColumn column : model.Columns()) {
    if (CellText(record, column).contains(text, Qt::CaseInsensitive)) return true;
  }
  return false;
}

EventFilterModel::EventFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {}

const EventListModel& EventFilterModel::Events() const { return *static_cast<const EventListModel*>(sourceModel()); }

void EventFilterModel::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  invalidateRowsFilter();
}

void EventFilterModel::SetSeverityShown(int severityClass, bool shown) {
  if (severityClass < 0 || severityClass >= kSeverityClasses || severityShown_[severityClass] == shown) return;
  severityShown_[severityClass] = shown;
  invalidateRowsFilter();
}

void EventFilterModel::SetCategoryShown(qint16 category, bool shown) {
  if (IsCategoryShown(category) == shown) return;
  if (shown) {
    hiddenCategories_.remove(category);
  } else {
    hiddenCategories_.insert(category);
  }
  invalidateRowsFilter();
}

void EventFilterModel::SetHighlight(const QString& text) {
  if (text == highlight_) return;
  highlight_ = text;
  // The whole range is announced because rows can lose the old highlight as well as gain the new
  // one. Without rows there is no corner index to name.
  if (rowCount() > 0) Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), {Qt::BackgroundRole});
}

QVariant EventFilterModel::data(const QModelIndex& index, int role) const {
  // A match takes precedence over the severity colour, which the base class would fetch from the
  // source.
  if (role == Qt::BackgroundRole && index.isValid() && RowContains(Events(), mapToSource(index).row(), highlight_)) {
    return FindHighlightColor();
  }
  return QSortFilterProxyModel::data(index, role);
}

bool EventFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  const LogRecord& record = Events().RecordAt(sourceRow);
  if (!severityShown_[SeverityClassOf(record.severity)] || hiddenCategories_.contains(record.category)) return false;
  return text_.isEmpty() || RowContains(Events(), sourceRow, text_);
}

}  // namespace kel::view
