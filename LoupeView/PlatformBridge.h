#pragma once
// The viewer's only door to the platform layer: the GUI thread as the monitor's single-threaded apartment,
// its message queue pumped from Qt's event loop, and a monitor bound by display name whose items arrive as
// LogRecords. Nothing here exposes a platform type, so the viewer's Qt code never includes a platform header.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "LoupeView/LogRecord.h"

class QSocketNotifier;

namespace kel::view {

// Makes the calling thread a single-threaded apartment for its lifetime.
class GuiApartment {
 public:
  GuiApartment();
  ~GuiApartment();
  GuiApartment(const GuiApartment&) = delete;
  GuiApartment& operator=(const GuiApartment&) = delete;
  // Empty when the apartment is ready, else why not.
  const QString& Error() const { return error_; }

 private:
  QString error_;
  bool initialized_ = false;
};

// Puts a failure into the kit's error log as the kit's own components write theirs (category 1, code
// kViewerLogFailed, the viewer as the class, step as the function), for when no window may say it. A log that
// cannot be reached is ignored.
void ReportToErrorLog(const QString& step, const QString& description);

// Watches the calling thread's message queue from Qt's event loop and dispatches what arrives, so monitor
// events reach the GUI thread between Qt events, inside modal dialogs too. Each round dispatches for at most
// a few milliseconds and then lets Qt run; the queue's descriptor stays readable, so the next round follows.
class MessagePump final : public QObject {
  Q_OBJECT
 public:
  explicit MessagePump(QObject* parent = nullptr);
  ~MessagePump() override;
  // Dispatches everything waiting now (sent messages included), without a time limit. For tests and shutdown.
  static void DrainQueue();

 private:
  void Pump();
  QSocketNotifier* notifier_ = nullptr;
};

// A bound monitor with the viewer's event sink advised. Events arrive on the thread that called Start, from
// its message queue, and are handed to the callbacks: onItem with the item read, onItemError with a
// description when one of the item's properties cannot be read (the item is then skipped), onStatus with the
// text of the monitor's status items ("Skipped 15 items" when the source had to skip for the viewer), onEnded
// with why the stream ended (the source went away, the playback file ended...): nothing follows it.
class MonitorLink {
 public:
  using ItemHandler = std::function<void(LogRecord record)>;
  using ItemErrorHandler = std::function<void(const QString& description)>;
  using StatusHandler = std::function<void(const QString& text)>;

  MonitorLink(ItemHandler onItem, ItemErrorHandler onItemError, StatusHandler onStatus, StatusHandler onEnded);
  ~MonitorLink();  // Stop
  MonitorLink(const MonitorLink&) = delete;
  MonitorLink& operator=(const MonitorLink&) = delete;

  // Parses and binds the display name and advises the sink. On failure nothing stays bound and the name with
  // the failed step's description (the error object's, else the result's) comes back.
  std::optional<QString> Start(const QString& displayName);
  // Unadvises and releases the monitor; a description when unadvising failed (the monitor is released all
  // the same). Nothing after it reaches the callbacks.
  std::optional<QString> Stop();
  bool IsBound() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::view
