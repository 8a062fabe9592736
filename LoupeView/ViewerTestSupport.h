#pragma once
// What the viewer's tests share: Qt on the offscreen platform for the whole test program, a private world and
// private XDG folders per test, records to show, and answers for the modal windows a command opens.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

#include "LoupeView/LogRecord.h"
#include "platform/testing/PrivateWorld.h"

// gtest prints Qt's strings as text.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace kel::view::testing {

// Each test: a private world (registry, pipes, error log, temp folder) and its own XDG_CONFIG_HOME and
// XDG_STATE_HOME inside it, so settings and default logs never touch the user's.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  QString WorldPath(const QString& name) const;

  kel::testing::PrivateWorld world_;
};

LogRecord Record(const QString& description, const QStringList& parameters = {});

// Runs Qt's event loop (and with it the platform's message pump) until cond holds or the deadline passes.
bool PumpQtUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Hands the next modal window that opens to handler (from inside its own event loop), once.
void OnNextModal(std::function<void(QWidget*)> handler);

// Chooses path in a file dialog and accepts it, as typing the name and pressing its button does.
void ChooseInFileDialog(QFileDialog* dialog, const QString& path);

struct SeenMessage {
  bool seen = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};
// Records the next message box and closes it with the given button.
std::shared_ptr<SeenMessage> AnswerNextMessage(QMessageBox::StandardButton press = QMessageBox::Ok);

}  // namespace kel::view::testing
