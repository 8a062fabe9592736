#pragma once
// The rows of lvEvents: a bounded ring of log records (DisplayCnt), oldest removed first, under a table model.
// Appending only queues the record; Flush hands everything queued to the views at once (one removal of the
// oldest rows, one insertion of the new ones), so a fast stream costs one layout and one repaint per flush
// instead of one per item. The rows after a flush are exactly those that appending one record at a time,
// trimming the oldest before each append, would leave.
#include <QAbstractTableModel>
#include <QColor>
#include <deque>
#include <vector>

#include "LoupeView/DisplayColumns.h"
#include "LoupeView/LogRecord.h"

namespace kel::view {

// The background of a row by its item's severity: 3 and above red, 2 yellow, others the list's own (invalid).
QColor SeverityColor(qint16 severity);

class EventListModel final : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit EventListModel(QObject* parent = nullptr);

  // InitDisplay: the columns to show, from now on. UninitDisplay: Clear, then no columns.
  void SetColumns(QList<LogColumn> columns);
  const QList<LogColumn>& Columns() const { return columns_; }
  // Rows beyond the new capacity go at the next flush, oldest first. At least 1.
  void SetCapacity(int capacity);
  int Capacity() const { return capacity_; }

  void Append(LogRecord record);
  bool HasPending() const { return !pending_.empty(); }
  // Returns whether rows were added.
  bool Flush();
  // Removes every row, the queued ones too.
  void Clear();

  const LogRecord& RecordAt(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  // Every row a record ever took has its own number, counted from the first: a view finds the same record
  // again after the oldest rows went. RowOfSequence is -1 for a record no longer in the ring.
  quint64 SequenceAt(int row) const { return removed_ + static_cast<quint64>(row); }
  int RowOfSequence(quint64 sequence) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  QList<LogColumn> columns_;
  int capacity_ = 750;
  std::deque<LogRecord> rows_;      // what the views see
  std::vector<LogRecord> pending_;  // appended since the last flush, oldest first; never more than capacity_
  quint64 removed_ = 0;             // rows removed from the front so far
};

}  // namespace kel::view
