#pragma once
// SIGINT and SIGTERM turned into a call on the GUI thread: the handler only writes a byte into a socket pair
// that Qt's event loop watches. One object at a time; while it lives it owns both signals' handlers, and its
// destructor gives them back their previous ones.
#include <QObject>
#include <functional>

class QSocketNotifier;

namespace kel::view {

class QuitSignals final : public QObject {
  Q_OBJECT
 public:
  // onSignal runs once per signal received, from the event loop (inside modal dialogs too).
  explicit QuitSignals(std::function<void()> onSignal, QObject* parent = nullptr);
  ~QuitSignals() override;
  bool IsActive() const { return notifier_ != nullptr; }

 private:
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kel::view
