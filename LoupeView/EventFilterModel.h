#pragma once
// What of lvEvents' ring the list shows, and how: the quick filter hides the rows none of whose shown cells
// contains its text (without regard to case); the severity and category toggles hide the rows of a severity
// class or a category; Find's text highlights the rows that contain it. Hidden rows stay in the ring; showing
// them again brings them back.
#include <QColor>
#include <QSet>
#include <QSortFilterProxyModel>
#include <array>

namespace kel::view {

class EventListModel;

// The toggles' classes: 0 and below, 1, 2, 3 and above.
inline constexpr int kSeverityClasses = 4;
int SeverityClassOf(qint16 severity);
// The background of a row Find matches.
QColor FindHighlightColor();
// Whether one of the row's shown cells contains the text (without regard to case). Empty text: no.
bool RowContains(const EventListModel& model, int sourceRow, const QString& text);

class EventFilterModel final : public QSortFilterProxyModel {
  Q_OBJECT
 public:
  explicit EventFilterModel(QObject* parent = nullptr);
  void SetText(const QString& text);
  const QString& Text() const { return text_; }
  void SetSeverityShown(int severityClass, bool shown);
  void SetCategoryShown(qint16 category, bool shown);
  bool IsCategoryShown(qint16 category) const { return !hiddenCategories_.contains(category); }
  void SetHighlight(const QString& text);
  const QString& Highlight() const { return highlight_; }

  QVariant data(const QModelIndex& index, int role) const override;

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  const EventListModel& Events() const;

  QString text_;
  QString highlight_;
  std::array<bool, kSeverityClasses> severityShown_{true, true, true, true};
  QSet<qint16> hiddenCategories_;
};

}  // namespace kel::view
