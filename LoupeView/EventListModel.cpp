/*
 * Holds a bounded table of records in two stages: Append fills a queue the views know nothing of,
 * and Flush moves it into the visible rows between Qt's begin and end notifications. Both stages
 * are trimmed to the same capacity from the old end. Rows removed from the front are counted in
 * removed_, which turns a shifting row number into a lasting sequence number and back.
 */
#include "LoupeView/EventListModel.h"

#include <QColor>
#include <algorithm>

namespace kel::view {

EventListModel::EventListModel(QObject* parent) : QAbstractTableModel(parent) {}

void EventListModel::SetColumns(QList<LogColumn> columns) {
  beginResetModel();
  columns_ = std::move(columns);
  endResetModel();
}

void EventListModel::SetCapacity(int capacity) { capacity_ = std::max(1, capacity); }

void EventListModel::Append(LogRecord record) {
  // Of what is queued, only the newest capacity_ records can survive the flush.
  if (pending_.size() >= static_cast<std::size_t>(capacity_)) {
    // Makes room for one more. With capacity 3 and 3 queued it erases 1; if the capacity has just
    // dropped from 5 to 3 with 5 queued, it erases 3. Either way 2 stay and the new record is the
    // third.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_.size() - capacity_ + 1));
  }
  pending_.push_back(std::move(record));
}

bool EventListModel::Flush() {
  const auto capacity = static_cast<std::size_t>(capacity_);
  // The capacity may have been lowered since the last Append.
  if (pending_.size() > capacity) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_.size() - capacity));
  }
  std::size_t total = rows_.size() + pending_.size();
  // With capacity 5, 4 rows and 3 queued, the total is 7 and 2 old rows go, leaving 2 + 3 = 5.
  std::size_t drop = total > capacity ? std::min(rows_.size(), total - capacity) : 0;
  if (drop > 0) {
    beginRemoveRows({}, 0, static_cast<int>(drop) - 1);
    rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(drop));
    removed_ += drop;
    endRemoveRows();
  }
  // Tested only after the removal, so a lowered capacity takes effect even when nothing is queued.
  if (pending_.empty()) return false;
  int first = static_cast<int>(rows_.size());
  beginInsertRows({}, first, first + static_cast<int>(pending_.size()) - 1);
  std::move(pending_.begin(), pending_.end(), std::back_inserter(rows_));
  pending_.clear();
  endInsertRows();
  return true;
}

void EventListModel::Clear() {
  // Queued records never had a row, so they do not count in removed_.
  pending_.clear();
  if (rows_.empty()) return;
  beginRemoveRows({}, 0, static_cast<int>(rows_.size()) - 1);
  removed_ += rows_.size();
  rows_.clear();
  endRemoveRows();
}

int EventListModel::RowOfSequence(quint64 sequence) const {
  // With removed_ at 10 and 5 rows, sequences 10 to 14 are present and 12 is row 2. The first test
  // keeps the unsigned subtraction from wrapping.
  if (sequence < removed_ || sequence - removed_ >= rows_.size()) return -1;
  return static_cast<int>(sequence - removed_);
}

int EventListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int EventListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_.size(); }

QColor SeverityColor(qint16 severity) {
  if (severity >= 3) return QColor(255, 205, 205);
  if (severity == 2) return QColor(255, 238, 186);
  return {};
}

QVariant EventListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columns_.size()) return {};
  const LogRecord& record = rows_[static_cast<std::size_t>(index.row())];
  if (role == Qt::DisplayRole) return CellText(record, columns_[index.column()]);
  if (role == Qt::BackgroundRole) {
    QColor color = SeverityColor(record.severity);
    if (color.isValid()) return color;
  }
  return {};
}

QVariant EventListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columns_.size()) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  return HeaderOf(columns_[section]);
}

}  // namespace kel::view
