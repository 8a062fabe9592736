#include "LoupeView/ViewerTestSupport.h"

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

namespace kel::view::testing {
namespace {

// One QApplication for the test program, made before any test and after its environment is set.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt wants a private runtime folder; the test program gets its own, in a world of its own, so that a
    // program that does not get to its end leaves it where the tests' worlds are, not in the temp folder.
    world_ = std::make_unique<kel::testing::PrivateWorld>();
    const std::filesystem::path runtime = world_->Root() / "runtime";
    std::error_code ec;
    if (std::filesystem::create_directory(runtime, ec)) {
      chmod(runtime.c_str(), 0700);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setApplicationName(QStringLiteral("LoupeView"));
  }
  void TearDown() override {
    app_.reset();
    world_.reset();
  }

 private:
  int argc_ = 1;
  char name_[16] = "loupeview_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<kel::testing::PrivateWorld> world_;
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

void ViewerTest::SetUp() {
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    std::filesystem::path folder = world_.Root() / name;
    std::filesystem::create_directories(folder);
    // The settings functions and EffectiveLogFolder read these variables at each call, so a window
    // built after this uses these folders.
    setenv(name, folder.c_str(), 1);
  }
}

QString ViewerTest::WorldPath(const QString& name) const {
  return QString::fromStdString((world_.Root() / name.toStdString()).string());
}

LogRecord Record(const QString& description, const QStringList& parameters) {
  LogRecord r;
  r.server = QStringLiteral(".");
  r.source = QStringLiteral("App");
  r.time = QDateTime(QDate(2026, 7, 3), QTime(9, 5, 7));
  r.severity = 2;
  r.category = 7;
  r.code = 12;
  r.description = description;
  r.functionName = QStringLiteral("CWorker::Step");
  r.parameters = parameters;
  return r;
}

bool PumpQtUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents alone does not delete objects passed to deleteLater when no event loop is
    // running.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

void OnNextModal(std::function<void(QWidget*)> handler) {
  auto* poll = new QTimer(qApp);
  // Guarded: a dialog opened after this one closed may be built at the same address.
  QPointer<QWidget> before = QApplication::activeModalWidget();
  QObject::connect(poll, &QTimer::timeout, poll, [poll, before, handler = std::move(handler)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == before.data()) return;
    // Stopped first, since a handler that runs a nested event loop would let the timer fire again.
    // Deleting the timer directly would destroy the lambda while it runs.
    poll->stop();
    poll->deleteLater();
    handler(modal);
  });
  poll->start(5);
}

void ChooseInFileDialog(QFileDialog* dialog, const QString& path) {
  dialog->selectFile(path);
  // selectFile leaves the name field as it is while the field has the focus, which it gets once the dialog is
  // active: how soon that is depends on the machine's load. The name is typed in, as a user does.
  if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(path);
  static_cast<QDialog*>(dialog)->accept();
}

// Returns at once; the result is filled in only when the box appears, and the caller and the
// waiting handler share its ownership.
std::shared_ptr<SeenMessage> AnswerNextMessage(QMessageBox::StandardButton press) {
  auto seen = std::make_shared<SeenMessage>();
  OnNextModal([seen, press](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (!box) {
      ADD_FAILURE() << "expected a message box, got " << modal->metaObject()->className();
      // Closing it lets the blocked exec return, so the test fails instead of hanging.
      modal->close();
      return;
    }
    seen->seen = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    seen->buttons = box->standardButtons();
    if (QAbstractButton* button = box->button(press)) {
      button->click();
    } else {
      ADD_FAILURE() << "the message box has no such button";
      box->reject();
    }
  });
  return seen;
}

}  // namespace kel::view::testing
