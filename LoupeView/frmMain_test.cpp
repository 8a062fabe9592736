/*
 * Drives frmMain end to end on the GUI thread: a fixture builds the window in a private test
 * world, and each test works it through its actions, keys, mouse or public methods. Live items
 * come from a loupe-source child process fed through stdin, while tests that need no transport
 * hand records to ShowLogItem or OnReceiveLogItem directly. Results are read back from what the
 * list's model returns, the status panels, the clipboard, the stored settings and the files
 * written. Rows reach the list through a frame timer, so tests call FlushList before looking, and
 * anything asynchronous is waited for with PumpQtUntil. A modal box or dialog blocks its caller,
 * so its answer is armed with AnswerNextMessage or OnNextModal before the command that opens it.
 */
#include "LoupeView/frmMain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QToolTip>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTableView>
#include <QTest>
#include <QToolBar>
#include <fstream>
#include <sstream>

#include "LoupeView/ConfigurationFile.h"
#include "LoupeView/EventFilterModel.h"
#include "LoupeView/frmDetail.h"
#include "LoupeView/PlatformBridge.h"
#include "LoupeView/QuitSignals.h"
#include "LoupeView/ViewerSettings.h"
#include "LoupeView/ViewerTestSupport.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/Components.h"

namespace kel::view {
namespace {

using kel::testing::ChildProcess;
using testing::AnswerNextMessage;
using testing::ChooseInFileDialog;
using testing::OnNextModal;
using testing::PumpQtUntil;
using testing::Record;

using kel::testing::ReadAll;

// Counts occurrences that do not overlap, since each search resumes behind the last match: "aa" is
// found once in "aaa". The text searched for must not be empty, because the search would then stay
// at the same place and never end.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Reads through the list's own model, so it gives the rows left by the quick filter and the
// toggles, in view order. Rows held only in the ring are seen through frmMain::Model instead.
QStringList Column(const QTableView* list, int column) {
  QStringList cells;
  for (int row = 0; row < list->model()->rowCount(); ++row) cells.append(list->model()->index(row, column).data().toString());
  return cells;
}

// Column numbers in these tests follow this header order, which depends on the display flags at
// the last start. With the default flags column 0 is Time, 1 Description and 2 Function.
QStringList Headers(const QTableView* list) {
  QStringList headers;
  for (int c = 0; c < list->model()->columnCount(); ++c) headers.append(list->model()->headerData(c, Qt::Horizontal).toString());
  return headers;
}

// While it lives, files of this process grow to the limit and no further, as on a full disk: a write beyond it
// fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, since the default action of SIGXFSZ would end
  // the test process at the first write beyond it. The limit counts for every file the process
  // writes, so a test must keep its other files below it.
  explicit FileSizeLimit(qint64 bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    // A copy of the old limits, so that only the soft limit changes. The hard limit stays as it
    // was, which lets the destructor raise the soft one again without privileges.
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the constructor in reverse: the limit goes up first, so at no moment is the low limit
  // in force together with the old signal action.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
};

// Lists only the viewer's own logs, by extension and sorted by name. A recording made by the
// monitor, such as local_App_0, has no extension and is left out.
QStringList LogFiles(const QString& folder) {
  return QDir(folder).entryList({QStringLiteral("*.txt"), QStringLiteral("*.xml")}, QDir::Files, QDir::Name);
}

// The main window with the GUI thread as the monitor's apartment and the kit registered in a private world.
class MainWindow : public testing::ViewerTest {
 protected:
  // The components are registered before the window exists and before anything binds a monitor.
  // The configuration is reset directly because Form_Load is not called here; tests of loading
  // call it themselves. The clock stands still at 3 July 2026, 09:05:07, which makes the log of
  // source App App_07032026_090507.txt.
  void SetUp() override {
    ViewerTest::SetUp();
    ASSERT_TRUE(apartment_.Error().isEmpty());
    kel::testing::RegisterKitComponents({"libKelLoupe.so"});
    window_ = std::make_unique<frmMain>();
    ResetData(&window_->State().config);
    window_->now = [] { return QDateTime(QDate(2026, 7, 3), QTime(9, 5, 7)); };
    window_->show();
  }
  // The window closes and goes before the source's handle is replaced, so the window does not see
  // its source disappear while it is still monitoring. The check covers a setup that failed before
  // the window was made.
  void TearDown() override {
    if (window_) window_->close();
    window_.reset();
    source_ = ChildProcess();
  }

  // A loupe-source fed from stdin that publishes once the viewer reads.
  void StartSource(const std::string& name = "App") {
    // The name is what Monitor later binds to. Because of --wait-readers 1, lines written to stdin
    // before the viewer has attached are not lost.
    source_ = ChildProcess::Start(kel::testing::BinDir() / "loupe-source", {name, "--wait-readers", "1"},
                                  world_.Root() / "source", true);
    // Binding to a source that is not there fails, so the helper returns only when the child has
    // written "serving" to its error output. A failed ASSERT leaves this helper only, not the test
    // that called it; the other helpers with an ASSERT behave the same.
    ASSERT_TRUE(kel::testing::WaitUntil(
        [&] { return ReadAll(world_.Root() / "source.err").find("serving") != std::string::npos; }));
  }
  // Sets only server and source. The mode, display flags, log format and row limit must be set
  // before this call, because the start reads them.
  void Monitor(const QString& source = QStringLiteral("App")) {
    window_->State().config.server = QStringLiteral(".");
    window_->State().config.source = source;
    ASSERT_TRUE(window_->StartMonitoring());
  }
  // Publishes the lines and waits until the list shows the last one.
  void PublishAndWait(const std::string& lines, const QString& last) {
    // The wait looks at the last shown row, so it suits a list that is neither paused nor
    // filtering out that line. It also takes column 1 for the description, which holds only while
    // the default columns are shown.
    source_.WriteStdin(lines);
    ASSERT_TRUE(PumpQtUntil([&] {
      window_->FlushList();
      QStringList descriptions = Column(window_->List(), 1);
      return !descriptions.isEmpty() && descriptions.last().endsWith(last);
    }));
  }
  // Publishes the line until shown() holds: for a source that may not serve this reader yet, or that may skip
  // what it cannot queue.
  bool PublishUntil(const std::string& line, const std::function<bool()>& shown) {
    // Writes the line again in each round, so the list and the log may end up with several copies.
    // Callers should test that a row exists or that a text is contained, not an exact number of
    // rows.
    return PumpQtUntil([&] {
      source_.WriteStdin(line + "\n");
      // The condition is never true, so this just runs the event loop for 50 ms and gives the item
      // time to arrive before the next copy is sent.
      PumpQtUntil([] { return false; }, std::chrono::milliseconds(50));
      window_->FlushList();
      return shown();
    });
  }
  // Holds for tests that leave the log folder setting alone.
  QString LogFolder() const { return EffectiveLogFolder(QString()); }
  QString StatusText() const { return window_->findChild<QLabel*>(QStringLiteral("panelStatus"))->text(); }
  QAction* Action(const char* name) const { return window_->findChild<QAction*>(QString::fromUtf8(name)); }
  QString Description(int row) const { return window_->List()->model()->index(row, 1).data().toString(); }

  // The declaration order matters: members are destroyed from the last to the first, so the window
  // goes before the message pump and the apartment that its monitor lives in.
  GuiApartment apartment_;
  MessagePump pump_;
  std::unique_ptr<frmMain> window_;
  ChildProcess source_;
};

// Runs before any start, so the three panels still show their own names as placeholders. The
// captions are compared with their ampersands, which pins the keyboard mnemonics too.
TEST_F(MainWindow, ShowsTheCaptionMenusToolbarAndPanels) {
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Real-time Message Viewer"));
  struct Item {
    const char* name;
    const char* caption;
  };
  const Item items[] = {
      {"mnuFileNew", "&New Configuration..."}, {"mnuFileOpen", "&Open Configuration..."}, {"mnuFileClose", "&Close"},
      {"mnuFileSave", "&Save Configuration"},  {"mnuFileSaveAs", "Save Configuration &As..."},
      {"mnuFileProperties", "Propert&ies"},   {"mnuFilePageSetup", "Page Set&up..."},
      {"mnuFilePrintPreview", "Print Pre&view"}, {"mnuFilePrint", "&Print..."}, {"mnuFileExit", "E&xit"},
      {"mnuEditCopy", "&Copy"}, {"mnuViewToolbar", "&Toolbar"}, {"mnuViewStatusBar", "Status &Bar"},
      {"mnuViewAutoScroll", "&Auto Scroll"}, {"mnuViewRefresh", "&Refresh"}, {"mnuToolsOptions", "&Options..."},
      {"mnuHelpContents", "&Contents"}, {"mnuHelpSearchForHelpOn", "&Search For Help On..."}, {"mnuHelpAbout", "&About "},
  };
  // Actions are looked up by object name, which other tests in here rely on as well, so renaming
  // one breaks more than this table.
  for (const Item& item : items) {
    auto* action = window_->findChild<QAction*>(QString::fromUtf8(item.name));
    ASSERT_NE(action, nullptr) << item.name;
    EXPECT_EQ(action->text(), QString::fromUtf8(item.caption));
  }
  QStringList keys;
  for (QAction* button : window_->ToolBar()->actions()) {
    // Separators and toolbar entries without a key in their data are passed over; only the keyed
    // buttons have to carry an icon.
    if (button->isSeparator() || button->data().toString().isEmpty()) continue;
    keys.append(button->data().toString());
    EXPECT_FALSE(button->icon().isNull()) << button->data().toString().toStdString();
  }
  // Only the first five keys and their order are fixed, so buttons may be added behind Copy.
  EXPECT_EQ(keys.mid(0, 5), (QStringList{"New", "Open", "Save", "Print", "Copy"}));
  for (const char* panel : {"Status", "Machine", "Source"}) {
    auto* label = window_->findChild<QLabel*>(QStringLiteral("panel") + QString::fromUtf8(panel));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::fromUtf8(panel));
  }
}

// The layout is computed in twips, 15 to a pixel. Without bars at 400 pixels the height is 400 *
// 15 = 6000 twips, less 800 gives 5200, and 5200 / 15 rounds to 347 pixels. Both bars are taken
// off before the 800.
TEST_F(MainWindow, ResizeLaysOutTheListByTheTwipRules) {
  struct Case {
    bool toolbar, statusBar;
    int height;  // pixels
  };
  const Case cases[] = {{true, true, 500}, {false, true, 500}, {true, false, 500}, {false, false, 400}, {true, true, 60}};
  auto* toolbarItem = window_->findChild<QAction*>(QStringLiteral("mnuViewToolbar"));
  auto* statusItem = window_->findChild<QAction*>(QStringLiteral("mnuViewStatusBar"));
  for (const Case& c : cases) {
    // Triggering an action toggles it, so it is triggered only where its state differs from the
    // case. The cases run in one window and inherit the bars of the case before.
    if (toolbarItem->isChecked() != c.toolbar) toolbarItem->trigger();
    if (statusItem->isChecked() != c.statusBar) statusItem->trigger();
    // Goes to a common size first, so that the list height noted next is a known starting point.
    // The smallest case needs it: a window too low for the rule leaves the list at the height it
    // had.
    window_->resize(600, 450);
    PumpQtUntil([&] { return window_->size() == QSize(600, 450); });
    int before = window_->List()->height();
    window_->resize(600, c.height);
    ASSERT_TRUE(PumpQtUntil([&] { return window_->height() == c.height; }));
    int toolbar = c.toolbar ? window_->ToolBar()->sizeHint().height() : 0;
    int status = c.statusBar ? window_->statusBar()->sizeHint().height() : 0;
    QRect list = window_->List()->geometry();
    // The list is 120 twips, that is 8 pixels, narrower than the window: 592 of 600. With a
    // toolbar it starts 60 twips, 4 pixels, below it; without one it starts at the top edge.
    EXPECT_EQ(list.width(), 600 - 120 / 15);
    EXPECT_EQ(list.top(), c.toolbar ? toolbar + 60 / 15 : 0) << c.toolbar << c.statusBar;
    int h = (c.height - status - toolbar) * 15;
    // At 60 pixels the whole window is 900 twips, so bars of 7 pixels or more together already
    // bring it to 795 or less. That is not more than 800, and the old height stays.
    int expected = h > 800 ? static_cast<int>(std::lround((h - 800) / 15.0)) : before;
    EXPECT_EQ(list.height(), expected) << c.toolbar << c.statusBar << " height " << c.height;
    EXPECT_EQ(window_->ToolBar()->isHidden(), !c.toolbar);
    EXPECT_EQ(window_->statusBar()->isHidden(), !c.statusBar);
  }
  // The rule without a window: 1400 - 450 - 300 leaves 650 twips, so the current height of 2000 is
  // returned. In the second call 2000 - 450 - 300 leaves 1250, and less 800 that gives 450.
  ListPlacement small = ListPlacementFor(9000, 1400, true, 450, true, 300, 2000);
  EXPECT_EQ(small.height, 2000) << "650 twips left is not more than 800";
  EXPECT_EQ(ListPlacementFor(9000, 2000, true, 450, true, 300, 2000).height, 450);
}

// The source is started only so that the binding succeeds; the rows are handed to ShowLogItem
// directly. With room for two rows the third item pushes out the first, and the selection sits on
// row 1, the newest.
TEST_F(MainWindow, ShowsAtMostDisplayCntRowsNewestSelected) {
  window_->State().displayCnt = 2;
  // The flags count from 0 and the headers from 1, so index 2 adds the column "Parameter 3". It is
  // set before Monitor because the columns are made at the start.
  window_->State().config.display.parameter[2] = 1;
  StartSource();
  Monitor();
  EXPECT_EQ(Headers(window_->List()),
            (QStringList{"Time", "Description", "Function", "Parameter 1", "Parameter 2", "Parameter 3"}));
  for (int i = 1; i <= 3; ++i) window_->ShowLogItem(Record(QStringLiteral("item %1").arg(i), {QStringLiteral("p")}));
  window_->FlushList();
  EXPECT_EQ(Column(window_->List(), 1), (QStringList{"item 2", "item 3"}));
  EXPECT_EQ(Column(window_->List(), 3), (QStringList{"p", "p"}));
  EXPECT_EQ(Column(window_->List(), 4), (QStringList{"", ""}));
  QModelIndexList selected = window_->List()->selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].row(), 1);
  window_->ShowLogItem(Record(QStringLiteral("item 4")));
  window_->FlushList();
  EXPECT_EQ(Column(window_->List(), 1), (QStringList{"item 3", "item 4"}));
}

// Follows items the whole way: child process, monitor, list and disk log. The expected file name
// is month, day, year and then time, taken from the fixture's fixed clock.
TEST_F(MainWindow, LiveItemsReachTheListAndTheCsvLogInOrder) {
  StartSource();
  Monitor();
  EXPECT_EQ(window_->findChild<QLabel*>(QStringLiteral("panelMachine"))->text(), QStringLiteral("."));
  EXPECT_EQ(window_->findChild<QLabel*>(QStringLiteral("panelSource"))->text(), QStringLiteral("App"));
  // The sev, cat and code prefixes set fields and are not part of the description. The first line
  // must therefore show as "first, with a comma" and be logged with 2,7,12 in front of it.
  PublishAndWait("sev=2 cat=7 code=12 first, with a comma\nsecond\nthird\n", QStringLiteral("third"));
  EXPECT_EQ(Column(window_->List(), 1),
            (QStringList{"first, with a comma", "second", "third"}));
  // The log is read only after the stop, when the run's file is finished.
  window_->StopMonitoring();
  QString log = LogFolder() + QStringLiteral("/App_07032026_090507.txt");
  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << log.toStdString();
  // Lines end in CR LF and are split at LF, so each keeps its CR. The fifth piece is the empty
  // rest behind the last line end; a sixth would mean an extra line.
  QList<QByteArray> lines = file.readAll().split('\n');
  ASSERT_EQ(lines.size(), 5);  // header, three items, and nothing after the last CR LF
  EXPECT_EQ(lines[0], "Server,Source,Time,Severity,Category,Code,Description,Parameter1,Parameter2\r");
  EXPECT_TRUE(lines[1].startsWith(".,App,"));
  EXPECT_TRUE(lines[1].endsWith(",2,7,12,\"first, with a comma\",,\r"));
  EXPECT_TRUE(lines[3].endsWith("\"third\",,\r"));
  // The folder must not be readable by the group or others, nor writable by others, since the logs
  // hold whatever the sources publish.
  EXPECT_EQ(QFile::permissions(LogFolder()) & (QFile::ReadOther | QFile::ReadGroup | QFile::WriteOther), 0);
}

// Before the first start the list has no columns at all, and a stop in that state must not create
// any.
TEST_F(MainWindow, StartWhileMonitoringAndStopWhileStoppedDoNothing) {
  window_->StopMonitoring();
  EXPECT_FALSE(window_->IsMonitoring());
  EXPECT_EQ(window_->List()->model()->columnCount(), 0);
  StartSource();
  Monitor();
  PublishAndWait("one\n", QStringLiteral("one"));
  QString path = window_->Log().Path();
  // Moves the clock so that a log wrongly opened by the second start would get another name,
  // App_08012026_100000.txt, and show up in the comparison of paths. With the fixed clock that
  // check would be weaker.
  window_->now = [] { return QDateTime(QDate(2026, 8, 1), QTime(10, 0, 0)); };
  EXPECT_FALSE(window_->StartMonitoring());
  EXPECT_TRUE(window_->IsMonitoring());
  EXPECT_EQ(window_->Log().Path(), path) << "no second log";
  EXPECT_EQ(window_->List()->model()->rowCount(), 1) << "the rows stay";
  // A further item proves that the refused start left the running monitor attached.
  PublishAndWait("two\n", QStringLiteral("two"));
}

// Changed display flags take effect only through a restart, which makes the columns anew and
// empties the list. Time is among the headers although the test switches on just Severity and
// Code32.
TEST_F(MainWindow, RestartClearsRowsAndColumnsAndStartsWithTheCurrentConfiguration) {
  StartSource();
  Monitor();
  PublishAndWait("one\n", QStringLiteral("one"));
  window_->State().config.display = DisplayFlags{};
  window_->State().config.display.severity = 1;
  window_->State().config.display.code32 = 1;
  window_->RestartMonitoring();
  EXPECT_TRUE(window_->IsMonitoring());
  EXPECT_EQ(window_->List()->model()->rowCount(), 0);
  EXPECT_EQ(Headers(window_->List()), (QStringList{"Time", "Severity", "Code32"}));
  // The source learns of the new reader on its own time; an item published before that is not for it.
  ASSERT_TRUE(PublishUntil("sev=3 after restart", [&] { return window_->List()->model()->rowCount() > 0; }));
  // Column 1 is Severity now, not Description, so the 3 comes from the sev=3 prefix. That is also
  // why PublishAndWait, which compares descriptions in column 1, cannot be used after this
  // restart.
  EXPECT_EQ(Column(window_->List(), 1).first(), QStringLiteral("3"));
}

// No source is started, so the bind fails. The message must be the monitor's full name followed by
// a reason, which is why the text has to be longer than the name and its colon. A failed start
// leaves neither a running state nor columns behind.
TEST_F(MainWindow, AFailedBindingSaysWhyUnderStartMonitoring) {
  ResetData(&window_->State().config);
  window_->State().config.server = QStringLiteral(".");
  window_->State().config.source = QStringLiteral("Absent");
  auto message = AnswerNextMessage(QMessageBox::Cancel);
  EXPECT_FALSE(window_->StartMonitoring());
  ASSERT_TRUE(message->seen);
  EXPECT_EQ(message->title, QStringLiteral("StartMonitoring"));
  EXPECT_EQ(message->buttons, QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_TRUE(message->text.startsWith(QStringLiteral("KelLoupe://./Absent: "))) << message->text.toStdString();
  EXPECT_GT(message->text.size(), QStringLiteral("KelLoupe://./Absent: ").size());
  EXPECT_FALSE(window_->IsMonitoring());
  EXPECT_EQ(window_->List()->model()->columnCount(), 0);
}

// In this mode the monitor itself records, into local_App_0, and the viewer's own CSV or XML log
// must not appear beside it.
TEST_F(MainWindow, DiskLogModeRecordsThroughTheMonitorAndWritesNoLogOfItsOwn) {
  window_->State().mode = RunMode::DiskLog;
  StartSource();
  Monitor();
  source_.WriteStdin("recorded\n");
  QFileInfo recording(LogFolder() + QStringLiteral("/local_App_0"));
  // QFileInfo remembers what it read, so it is refreshed in each round. While the file does not
  // exist its size is 0 and the wait goes on.
  ASSERT_TRUE(PumpQtUntil([&] {
    recording.refresh();
    return recording.size() > 0;
  })) << "the monitor records the item";
  window_->StopMonitoring();
  QStringList files = QDir(LogFolder()).entryList(QDir::Files);
  for (const QString& file : files) {
    EXPECT_FALSE(file.endsWith(QStringLiteral(".txt")) || file.endsWith(QStringLiteral(".xml"))) << file.toStdString();
  }
}

// Works in two runs in one window: the first makes a recording, the second plays it back. In Read
// mode the items go to the viewer's log and not to the list.
TEST_F(MainWindow, ReadModePlaysARecordingBackIntoTheLogAndShowsNothing) {
  window_->State().mode = RunMode::DiskLog;
  StartSource();
  Monitor();
  source_.WriteStdin("recorded one\nrecorded two\n");
  QFileInfo recording(LogFolder() + QStringLiteral("/local_App_0"));
  // Two items need 2 * 1024 = 2048 bytes. Stopping earlier could leave the second item out of the
  // recording, and the playback would then wait for it in vain.
  ASSERT_TRUE(PumpQtUntil([&] {
    recording.refresh();
    return recording.size() >= 2 * 1024;  // one 1024-byte block per item
  }));
  window_->StopMonitoring();

  window_->State().mode = RunMode::DiskRead;
  // The number picks the recording by the end of its name: 0 stands for local_App_0, the file
  // written above.
  window_->State().diskFileNumber = QStringLiteral("0");
  window_->now = [] { return QDateTime(QDate(2026, 7, 3), QTime(10, 0, 0)); };
  Monitor();
  QFile log(window_->Log().Path());
  // The file grows while it is watched, so each round goes back to the start and reads all of it
  // again. Opening is tried again until it succeeds.
  ASSERT_TRUE(PumpQtUntil([&] {
    if (!log.isOpen()) log.open(QIODevice::ReadOnly);
    log.seek(0);
    return log.readAll().contains("\"recorded two\"");
  })) << window_->Log().Path().toStdString();
  // Flushed first, so that a row still waiting for the frame timer would be counted.
  window_->FlushList();
  EXPECT_EQ(window_->List()->model()->rowCount(), 0) << "Read mode shows nothing";
  window_->StopMonitoring();
}

// The stored numbers are twips, so this is a window of 400 by 300 pixels at 100, 100. A minimized
// window must not overwrite them on closing, or the next run would open with a placement the user
// never chose.
TEST_F(MainWindow, AWindowClosedWhileMinimizedKeepsTheStoredPlacement) {
  WriteWindowPlacement({1500, 1500, 6000, 4500});
  window_->Form_Load({});
  window_->showMinimized();
  ASSERT_TRUE(PumpQtUntil([&] { return window_->isMinimized(); }));
  window_->close();
  EXPECT_EQ(ReadWindowPlacement(), (WindowPlacement{1500, 1500, 6000, 4500}));
}

// The same failure three times gives one panel text with its count, not three messages. No answer
// is armed, so a message box would block the test instead of passing unnoticed.
TEST_F(MainWindow, ItemFailuresShowInTheStatusPanelWithoutAMessageBoxAndLaterItemsStillShow) {
  StartSource();
  Monitor();
  for (int i = 0; i < 3; ++i) window_->OnItemFailure(QStringLiteral("Cannot write to the log"));
  window_->ShowLogItem(Record(QStringLiteral("after the failures")));
  window_->FlushList();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(window_->findChild<QLabel*>(QStringLiteral("panelStatus"))->text(),
            QStringLiteral("Cannot write to the log (3 items)"));
  EXPECT_EQ(Column(window_->List(), 1).last(), QStringLiteral("after the failures"));
}

// The mode starts as DiskLog and the test edits only the item count, yet OK brings back RealTime:
// the dialog's OK sets the mode as well as the count.
TEST_F(MainWindow, OptionsAndPropertiesCommandsApplyAsTheirDialogsSay) {
  StartSource("Other");
  window_->State().mode = RunMode::DiskLog;
  OnNextModal([](QWidget* options) {
    options->findChild<QLineEdit*>(QStringLiteral("txtItemCnt"))->setText(QStringLiteral("5"));
    options->findChild<QPushButton*>(QStringLiteral("cmdOK"))->click();
  });
  window_->mnuToolsOptions_Click();
  EXPECT_EQ(window_->State().displayCnt, 5);
  EXPECT_EQ(window_->State().mode, RunMode::RealTime);
  EXPECT_FALSE(window_->IsMonitoring()) << "Options does not start monitoring";

  // Unlike Options, OK in Properties marks the configuration dirty and starts monitoring, which is
  // why source Other is already running. An emptied server box becomes ".", the local machine.
  OnNextModal([](QWidget* properties) {
    properties->findChild<QLineEdit*>(QStringLiteral("txtServer"))->clear();
    properties->findChild<QLineEdit*>(QStringLiteral("txtSource"))->setText(QStringLiteral("Other"));
    properties->findChild<QPushButton*>(QStringLiteral("cmdOK"))->click();
  });
  window_->mnuFileProperties_Click();
  EXPECT_TRUE(window_->State().dirty);
  EXPECT_TRUE(window_->IsMonitoring());
  EXPECT_EQ(window_->State().config.server, QStringLiteral("."));

  // Cleared by hand, so that a flag set by Cancel would be seen.
  window_->State().dirty = false;
  OnNextModal([](QWidget* properties) { properties->findChild<QPushButton*>(QStringLiteral("cmdCancel"))->click(); });
  window_->mnuFileProperties_Click();
  EXPECT_FALSE(window_->State().dirty);
}

// The configuration has a path and is dirty, so New writes it there without asking for a file.
// Only then does it reset the fields and open Options followed by Properties, whose OK starts the
// run on Fresh.
TEST_F(MainWindow, NewSavesADirtyConfigurationResetsItAndAsksForOptionsThenProperties) {
  QString path = WorldPath(QStringLiteral("old.007"));
  window_->State().configPath = path;
  window_->State().config.source = QStringLiteral("Old");
  window_->State().config.display.severity = 1;
  window_->State().dirty = true;
  StartSource("Fresh");
  QStringList opened;
  OnNextModal([&](QWidget* options) {
    opened.append(options->objectName());
    // The answer for Properties is armed inside the answer for Options, before its OK is clicked.
    // By then the Options dialog is the one already open, so the next modal is Properties.
    OnNextModal([&](QWidget* properties) {
      opened.append(properties->objectName());
      properties->findChild<QLineEdit*>(QStringLiteral("txtSource"))->setText(QStringLiteral("Fresh"));
      properties->findChild<QPushButton*>(QStringLiteral("cmdOK"))->click();
    });
    options->findChild<QPushButton*>(QStringLiteral("cmdOK"))->click();
  });
  window_->mnuFileNew_Click();
  EXPECT_EQ(opened, (QStringList{"frmOptions", "frmProperties"}));
  ViewerConfiguration saved;
  // ReadConfiguration returns something true when it fails, so ASSERT_FALSE means that the file
  // was read. WriteConfiguration is used in the same way.
  ASSERT_FALSE(ReadConfiguration(path, &saved)) << "the dirty configuration was saved first";
  EXPECT_EQ(saved.source, QStringLiteral("Old"));
  EXPECT_EQ(window_->State().config.source, QStringLiteral("Fresh"));
  EXPECT_EQ(window_->State().config.display.severity, 0) << "reset to the defaults";
  EXPECT_EQ(window_->State().configPath, path) << "New keeps the path";
  EXPECT_TRUE(window_->State().dirty);
  EXPECT_TRUE(window_->IsMonitoring());
}

// The first save has no path and must ask, which sets the path, the caption and the recent files.
// The second finds the path and must not ask again, so the list of questions stays at one.
TEST_F(MainWindow, SaveWithoutAPathIsSaveAsAndSetsTheCaption) {
  QString path = WorldPath(QStringLiteral("mine.007"));
  QList<FileDialogKind> asked;
  window_->chooseFile = [&](FileDialogKind kind) {
    asked.append(kind);
    return path;
  };
  ResetData(&window_->State().config);
  window_->State().config.source = QStringLiteral("Saved");
  window_->State().dirty = true;
  window_->mnuFileSave_Click();
  EXPECT_EQ(asked, QList<FileDialogKind>{FileDialogKind::SaveAs});
  EXPECT_EQ(window_->windowTitle(), path + QStringLiteral(" - Real-time Message Viewer"));
  EXPECT_FALSE(window_->State().dirty);
  EXPECT_EQ(window_->State().configPath, path);
  ViewerConfiguration read;
  ASSERT_FALSE(ReadConfiguration(path, &read));
  EXPECT_EQ(read.source, QStringLiteral("Saved"));
  EXPECT_EQ(ReadRecentFiles(), QStringList{path});

  window_->State().dirty = true;
  window_->mnuFileSave_Click();
  EXPECT_EQ(asked.size(), 1) << "a known path is saved without asking";
  EXPECT_FALSE(window_->State().dirty);
}

// The folders of the path do not exist, so the write fails. The dirty flag has to survive, because
// it is what tells later commands that there are changes still to be saved.
TEST_F(MainWindow, SaveIntoAFolderThatCannotBeWrittenSaysSoAndStaysDirty) {
  window_->State().configPath = WorldPath(QStringLiteral("missing/folder/mine.007"));
  window_->State().dirty = true;
  auto message = AnswerNextMessage();
  window_->mnuFileSave_Click();
  ASSERT_TRUE(message->seen);
  EXPECT_TRUE(message->text.contains(QStringLiteral("mine.007")));
  EXPECT_TRUE(window_->State().dirty);
}

// The file must be read and checked in full before anything is applied. The garbled one holds two
// fields, and afterwards the configuration and the path must be as before.
TEST_F(MainWindow, OpenOfAGarbledFileSaysSoAndChangesNothingAndAGoodOneRestartsMonitoring) {
  QString bad = WorldPath(QStringLiteral("bad.007"));
  QFile file(bad);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("1,\"PC1\"\r\n");
  file.close();
  window_->chooseFile = [&](FileDialogKind) { return bad; };
  ResetData(&window_->State().config);
  ViewerConfiguration before = window_->State().config;
  auto message = AnswerNextMessage();
  window_->mnuFileOpen_Click();
  ASSERT_TRUE(message->seen);
  EXPECT_TRUE(message->text.contains(bad));
  EXPECT_EQ(window_->State().config, before);
  EXPECT_TRUE(window_->State().configPath.isEmpty());

  StartSource("Opened");
  QString good = WorldPath(QStringLiteral("good.007"));
  ViewerConfiguration wanted = before;
  wanted.server = QStringLiteral(".");
  wanted.source = QStringLiteral("Opened");
  ASSERT_FALSE(WriteConfiguration(good, wanted));
  // The second half replaces the file chooser and opens a complete file, naming a source that runs
  // already, because opening starts monitoring at once.
  window_->chooseFile = [&](FileDialogKind) { return good; };
  window_->mnuFileOpen_Click();
  EXPECT_EQ(window_->State().config, wanted);
  EXPECT_TRUE(window_->IsMonitoring());
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Real-time Message Viewer")) << "Open leaves the caption";
  EXPECT_EQ(ReadRecentFiles(), QStringList{good});
  auto* recent = window_->findChild<QAction*>(QStringLiteral("mnuFileMRU0"));
  EXPECT_TRUE(recent->isVisible());
  EXPECT_TRUE(recent->text().endsWith(good));
}

// Two rows give four pieces when split at the line ends: the headers, the two rows and an empty
// rest. Empty parameters keep their tabs, so each row has as many cells as there are headers.
TEST_F(MainWindow, CopyPutsTheSelectedRowsWithTheirHeadersOnTheClipboard) {
  StartSource();
  Monitor();
  window_->ShowLogItem(Record(QStringLiteral("first"), {QStringLiteral("a")}));
  window_->ShowLogItem(Record(QStringLiteral("second")));
  window_->FlushList();
  window_->List()->selectAll();
  window_->mnuEditCopy_Click();
  QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 4);
  EXPECT_EQ(lines[0], QStringLiteral("Time\tDescription\tFunction\tParameter 1\tParameter 2"));
  EXPECT_TRUE(lines[1].endsWith(QStringLiteral("\tfirst\tCWorker::Step\ta\t")));
  EXPECT_TRUE(lines[2].endsWith(QStringLiteral("\tsecond\tCWorker::Step\t\t")));
}

// Filtering for "two" ignores case and looks beyond the description: "three" stays because its
// parameter is "Two". Of the two items added later only "TWO again" shows, while the ring below
// the filter holds all five.
TEST_F(MainWindow, TheQuickFilterHidesRowsWithoutDroppingThemAndRowsAreColouredBySeverity) {
  StartSource();
  Monitor();
  LogRecord warning = Record(QStringLiteral("disk two"));
  warning.severity = 3;
  for (const LogRecord& r : {Record(QStringLiteral("one")), warning, Record(QStringLiteral("three"), {"Two"})}) {
    window_->ShowLogItem(r);
  }
  window_->FlushList();
  auto* filter = window_->findChild<QLineEdit*>(QStringLiteral("txtFilter"));
  ASSERT_NE(filter, nullptr);
  filter->setText(QStringLiteral("two"));
  EXPECT_EQ(Column(window_->List(), 1), (QStringList{"disk two", "three"}));
  window_->ShowLogItem(Record(QStringLiteral("four")));
  window_->ShowLogItem(Record(QStringLiteral("TWO again")));
  window_->FlushList();
  EXPECT_EQ(Column(window_->List(), 1), (QStringList{"disk two", "three", "TWO again"}));
  EXPECT_EQ(window_->Model().rowCount(), 5);
  filter->clear();
  EXPECT_EQ(Column(window_->List(), 1), (QStringList{"one", "disk two", "three", "four", "TWO again"}));
  // Records made by the helper have severity 2, so rows 0 and 1 must have the two different
  // colours. For severities 0, 1 and -1 an invalid colour means that the row keeps the normal
  // background.
  QAbstractItemModel* shown = window_->List()->model();
  EXPECT_EQ(shown->index(1, 0).data(Qt::BackgroundRole).value<QColor>(), SeverityColor(3));
  EXPECT_EQ(shown->index(0, 0).data(Qt::BackgroundRole).value<QColor>(), SeverityColor(2));
  EXPECT_NE(SeverityColor(2), SeverityColor(3));
  for (qint16 plain : {0, 1, -1}) EXPECT_FALSE(SeverityColor(plain).isValid()) << plain;
}

// The item sent during the pause is awaited in the disk log first. Without that, a list that lacks
// it would prove nothing, as the item might simply not have arrived.
TEST_F(MainWindow, PauseHoldsTheListWhileItemsAreStillLogged) {
  StartSource();
  Monitor();
  PublishAndWait("before\n", QStringLiteral("before"));
  window_->findChild<QAction*>(QStringLiteral("Pause"))->trigger();
  EXPECT_TRUE(window_->IsPaused());
  source_.WriteStdin("during\n");
  QFile log(window_->Log().Path());
  ASSERT_TRUE(PumpQtUntil([&] {
    if (!log.isOpen()) log.open(QIODevice::ReadOnly);
    log.seek(0);
    return log.readAll().contains("\"during\"");
  }));
  // Even an explicit flush must not bring rows in while paused. Ending the pause does so by
  // itself, with no further flush.
  window_->FlushList();
  EXPECT_EQ(Column(window_->List(), 1), QStringList{"before"});
  window_->SetPaused(false);
  EXPECT_EQ(Column(window_->List(), 1), (QStringList{"before", "during"}));
}

// Prints to a PDF with one of the two rows filtered out. The check covers only that a PDF of some
// size came out; the text on its pages is not read.
TEST_F(MainWindow, PrintWritesTheShownRowsWithTheirHeaders) {
  StartSource();
  Monitor();
  window_->ShowLogItem(Record(QStringLiteral("printed row")));
  window_->ShowLogItem(Record(QStringLiteral("filtered out")));
  window_->FlushList();
  window_->findChild<QLineEdit*>(QStringLiteral("txtFilter"))->setText(QStringLiteral("printed"));
  QPrinter printer;
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(WorldPath(QStringLiteral("rows.pdf")));
  window_->Print(&printer);
  QFile pdf(printer.outputFileName());
  ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
  EXPECT_TRUE(pdf.read(5) == "%PDF-");
  EXPECT_GT(pdf.size(), 500);
}

TEST_F(MainWindow, HelpSaysThereIsNoHelp) {
  for (const char* item : {"mnuHelpContents", "mnuHelpSearchForHelpOn"}) {
    auto message = AnswerNextMessage();
    window_->findChild<QAction*>(QString::fromUtf8(item))->trigger();
    ASSERT_TRUE(message->seen);
    EXPECT_EQ(message->text, QStringLiteral("Unable to display Help Contents. There is no Help associated with this project."));
    EXPECT_EQ(message->icon, QMessageBox::Information);
    EXPECT_EQ(message->title, window_->windowTitle());
  }
}

// Settings hold twips and the window works in pixels, 15 twips each: 1500, 1500, 6000, 4500 loads
// as 100, 100, 400, 300. On closing, 40, 60, 500, 420 is stored as 600, 900, 7500, 6300.
TEST_F(MainWindow, LoadPlacesTheWindowAndUnloadKeepsPlacementFolderAndListSize) {
  WriteWindowPlacement({1500, 1500, 6000, 4500});
  WriteDisplayCnt(1);  // below 2: the default
  window_->Form_Load({});
  EXPECT_EQ(window_->geometry(), QRect(100, 100, 400, 300));
  EXPECT_EQ(window_->State().displayCnt, 750);
  EXPECT_FALSE(window_->IsMonitoring());
  EXPECT_TRUE(window_->AutoScroll());
  window_->State().logFileFolder = QStringLiteral("/var/tmp/x");
  window_->setGeometry(QRect(40, 60, 500, 420));
  // Waits until the new geometry has been applied, since closing stores what the window has at
  // that moment.
  PumpQtUntil([&] { return window_->geometry() == QRect(40, 60, 500, 420); });
  window_->close();
  EXPECT_EQ(ReadWindowPlacement(), (WindowPlacement{600, 900, 7500, 6300}));
  EXPECT_EQ(ReadLogFileFolder(), QStringLiteral("/var/tmp/x"));
  EXPECT_EQ(ReadDisplayCnt(), 750);
}

// The first argument is the server and the second the source. The source must be serving before
// Form_Load, which starts the run before it returns.
TEST_F(MainWindow, TwoArgumentsStartMonitoringAtLoad) {
  StartSource("Cmd");
  window_->Form_Load({QStringLiteral("."), QStringLiteral("Cmd")});
  EXPECT_TRUE(window_->IsMonitoring());
  EXPECT_EQ(window_->State().config.source, QStringLiteral("Cmd"));
  source_.WriteStdin("hello\n");
  ASSERT_TRUE(PumpQtUntil([&] {
    window_->FlushList();
    return window_->List()->model()->rowCount() == 1;
  }));
}


// Both paths have the right extension, so only their kind can be the reason for the refusal.
// Form_Load is called in each round because it fills the recent files menu from the list written
// just before.
TEST_F(MainWindow, OpenRefusesWhatIsNotARegularFileAtOnceAndForgetsIt) {
  QString fifo = WorldPath(QStringLiteral("x.007"));
  ASSERT_EQ(mkfifo(fifo.toUtf8().constData(), 0600), 0);
  QString folder = WorldPath(QStringLiteral("folder.007"));
  ASSERT_TRUE(QDir().mkpath(folder));
  for (const QString& path : {fifo, folder}) {
    WriteRecentFiles({path});
    window_->Form_Load({});
    ViewerConfiguration before = window_->State().config;
    auto message = AnswerNextMessage();
    Action("mnuFileMRU0")->trigger();  // nothing writes into the pipe: a read would wait for ever
    ASSERT_TRUE(message->seen) << path.toStdString();
    EXPECT_EQ(message->text, QStringLiteral("Cannot open %1: it is not a regular file").arg(path));
    EXPECT_TRUE(ReadRecentFiles().isEmpty()) << "a file that cannot be opened leaves the recent files";
    EXPECT_FALSE(Action("mnuFileMRU0")->isVisible());
    EXPECT_EQ(window_->State().config, before);
  }
}

// An XML log gets its end tag when it is closed, so a limit 4 bytes above its present size makes
// the stop itself fail. The error then has to reach the Status panel and the error log, and the
// window must still close.
TEST_F(MainWindow, ASignalClosesTheWindowAndALogThatCannotBeClosedIsToldWithoutAMessageBox) {
  window_->State().config.logFormat = kLogFormatXml;
  StartSource();
  Monitor();
  // The disk log outgrows anything the error log will write, so the limit below stops only the disk log.
  for (int i = 0; i < 300; ++i) window_->OnReceiveLogItem(Record(QString(250, QLatin1Char('d'))));
  QString log = window_->Log().Path();
  // The limit applies to each file separately. The 300 descriptions of 250 characters make the
  // disk log more than 75000 bytes long, which leaves the short error log plenty of room below the
  // limit.
  FileSizeLimit full(QFileInfo(log).size() + 4);  // the document's end tag no longer fits
  QStringList modals;
  QTimer watch;
  // Looks every 5 ms for a modal box, notes its class and closes it. A box that should not be
  // there then fails the test by name instead of hanging it.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      modals.append(modal->metaObject()->className());
      modal->close();
    }
  });
  watch.start(5);
  QuitSignals quit([&] { window_->CloseOnSignal(); });
  // Checked before the signal is raised: without a handler in place SIGTERM would end the whole
  // test program.
  ASSERT_TRUE(quit.IsActive());
  raise(SIGTERM);
  ASSERT_TRUE(PumpQtUntil([&] { return !window_->isVisible(); }));
  EXPECT_TRUE(modals.isEmpty()) << modals.join(QLatin1Char(' ')).toStdString();
  EXPECT_FALSE(window_->IsMonitoring());
  EXPECT_TRUE(StatusText().startsWith(QStringLiteral("Cannot write to the log ") + log)) << StatusText().toStdString();
  std::string errors = ReadAll(world_.ErrorLog());
  EXPECT_NE(errors.find(QFileInfo(log).fileName().toStdString()), std::string::npos) << errors;
  EXPECT_NE(errors.find("StopMonitoring"), std::string::npos) << errors;
}

// The monitor's name is put together from server, source and further parts, with "/" and ","
// between them. A source called "Demo,0," and a folder would be read as a request to record there,
// so the folder's absence is checked along with the message.
TEST_F(MainWindow, NamesThatWouldSplitTheMonitorsNameAreRefusedFromAFileAndFromTheCommandLine) {
  StartSource("Demo");
  ViewerConfiguration injected;
  ResetData(&injected);
  injected.server = QStringLiteral(".");
  injected.source = QStringLiteral("Demo,0,") + WorldPath(QStringLiteral("records"));
  QString path = WorldPath(QStringLiteral("injected.007"));
  ASSERT_FALSE(WriteConfiguration(path, injected));
  window_->chooseFile = [&](FileDialogKind) { return path; };
  ViewerConfiguration before = window_->State().config;
  auto message = AnswerNextMessage();
  Action("mnuFileOpen")->trigger();
  ASSERT_TRUE(message->seen);
  EXPECT_TRUE(message->text.startsWith(path + QStringLiteral(" cannot be used: The source name"))) << message->text.toStdString();
  EXPECT_TRUE(message->text.contains(QStringLiteral("may not hold \",\"")));
  EXPECT_EQ(window_->State().config, before);
  EXPECT_FALSE(window_->IsMonitoring());
  EXPECT_FALSE(QFileInfo::exists(WorldPath(QStringLiteral("records"))));

  struct Case {
    QString server, source, says;
  };
  const Case cases[] = {
      {QStringLiteral("."), QStringLiteral("Demo,0,/some/folder"), QStringLiteral("may not hold \",\"")},
      {QStringLiteral("PC/1"), QStringLiteral("Demo"), QStringLiteral("may not hold \"/\"")},
      // A name far longer than any source is refused with a message of a size a box shows at once.
      {QStringLiteral("."), QString(900000, QLatin1Char('x')), QStringLiteral("longer than 256 characters")},
  };
  // The same check has to hold for names from the command line. There the refusal comes as a
  // StartMonitoring message, and it stays under 700 characters even when the name has 900000.
  for (const Case& c : cases) {
    auto refused = AnswerNextMessage();
    window_->Form_Load({c.server, c.source});
    ASSERT_TRUE(refused->seen);
    EXPECT_EQ(refused->title, QStringLiteral("StartMonitoring"));
    EXPECT_TRUE(refused->text.contains(c.says)) << refused->text.left(300).toStdString();
    EXPECT_LT(refused->text.size(), 700);
    EXPECT_FALSE(window_->IsMonitoring());
  }
  // A name that is valid today still works.
  window_->Form_Load({QStringLiteral("."), QStringLiteral("Demo")});
  EXPECT_TRUE(window_->IsMonitoring());
}

// The fixed clock gives both starts the same file name, so the second has to move to the suffix
// _2. Opening the same name again would have lost the first run's items.
TEST_F(MainWindow, TwoStartsInTheSameSecondWriteTwoLogsAndNeitherIsTruncated) {
  StartSource();
  Monitor();
  PublishAndWait("first run\n", QStringLiteral("first run"));
  window_->StopMonitoring();
  ASSERT_TRUE(window_->StartMonitoring());
  // After a second start the source may not serve the new reader yet, so the line is repeated
  // until a row shows.
  ASSERT_TRUE(PublishUntil("second run", [&] { return window_->List()->model()->rowCount() > 0; }));
  window_->StopMonitoring();
  EXPECT_EQ(LogFiles(LogFolder()), (QStringList{"App_07032026_090507.txt", "App_07032026_090507_2.txt"}));
  EXPECT_NE(ReadAll((LogFolder() + QStringLiteral("/App_07032026_090507.txt")).toStdString()).find("\"first run\""),
            std::string::npos);
  EXPECT_NE(ReadAll((LogFolder() + QStringLiteral("/App_07032026_090507_2.txt")).toStdString()).find("\"second run\""),
            std::string::npos);
}

// The panel says so from the start, and the list works as usual. The log folder is checked after
// the stop, when a file would have been completed.
TEST_F(MainWindow, WithLoggingSwitchedOffNothingIsLogged) {
  window_->State().config.enableLogging = 0;
  StartSource();
  Monitor();
  EXPECT_EQ(StatusText(), QStringLiteral("Not logging"));
  PublishAndWait("shown only\n", QStringLiteral("shown only"));
  window_->StopMonitoring();
  EXPECT_TRUE(LogFiles(LogFolder()).isEmpty()) << LogFiles(LogFolder()).join(QLatin1Char(' ')).toStdString();
}

// A click turns the selection into the user's own, and auto-scroll then leaves it alone. Five more
// items arrive, row 3 stays selected, and Copy gives two lines: the headers and "item 3".
TEST_F(MainWindow, ARowTheUserSelectsStaysSelectedAndIsWhatCopyCopiesUntilTheSelectionIsCleared) {
  StartSource();
  Monitor();
  for (int i = 0; i < 10; ++i) window_->ShowLogItem(Record(QStringLiteral("item %1").arg(i)));
  window_->FlushList();
  QTableView* list = window_->List();
  QRect row3 = list->visualRect(list->model()->index(3, 1));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row3.center());
  for (int i = 10; i < 15; ++i) window_->ShowLogItem(Record(QStringLiteral("item %1").arg(i)));
  window_->FlushList();
  QModelIndexList selected = list->selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(Description(selected[0].row()), QStringLiteral("item 3"));
  Action("mnuEditCopy")->trigger();
  QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].contains(QStringLiteral("\titem 3\t"))) << lines[1].toStdString();

  // Cleared, auto-scroll follows the newest row again.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, list->visualRect(selected[0]).center());
  ASSERT_FALSE(list->selectionModel()->hasSelection());
  window_->ShowLogItem(Record(QStringLiteral("newest")));
  window_->FlushList();
  selected = list->selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(Description(selected[0].row()), QStringLiteral("newest"));
}

// When old rows are trimmed the row numbers shift, so the scroll position has to move up by the
// same amount to keep the same text in place. With 40 rows and 5 new ones, a top row of 22 becomes
// row 17 and still shows "item 22".
TEST_F(MainWindow, WithoutAutoScrollTheRowsBeingReadStayInViewWhileTheOldestAreTrimmed) {
  window_->State().displayCnt = 40;
  window_->resize(700, 500);  // some 20 rows in view
  ASSERT_TRUE(PumpQtUntil([&] { return window_->height() == 500; }));
  StartSource();
  Monitor();
  Action("mnuViewAutoScroll")->trigger();
  ASSERT_FALSE(window_->AutoScroll());
  // The filter matches each row, so none is hidden, but the trimming is tested with a filter in
  // force.
  window_->findChild<QLineEdit*>(QStringLiteral("txtFilter"))->setText(QStringLiteral("item"));
  for (int i = 0; i < 40; ++i) window_->ShowLogItem(Record(QStringLiteral("item %1").arg(i)));
  window_->FlushList();
  QTableView* list = window_->List();
  // At the bottom, where a reader of the newest rows is: the view used to keep showing the bottom.
  ASSERT_TRUE(PumpQtUntil([&] {
    list->scrollToBottom();
    // More than 10 rows above the view leave room for the position to go up by 5 without meeting
    // the top, where it could not follow any further.
    return list->verticalScrollBar()->value() > 10 && list->verticalScrollBar()->value() == list->verticalScrollBar()->maximum();
  }));
  int top = list->indexAt(QPoint(0, 0)).row();
  QString read = Description(top);

  for (int i = 40; i < 45; ++i) window_->ShowLogItem(Record(QStringLiteral("item %1").arg(i)));
  window_->FlushList();
  EXPECT_EQ(Description(0), QStringLiteral("item 5")) << "the oldest five were trimmed";
  // Per item, the scroll bar's value is the top row, as the view shows it once laid out again.
  EXPECT_EQ(Description(list->verticalScrollBar()->value()), read);
  EXPECT_EQ(Description(list->indexAt(QPoint(0, 0)).row()), read);
  EXPECT_EQ(list->indexAt(QPoint(0, 0)).row(), top - 5);
}

// Goes through the real file dialog, where a name typed without an extension gets .007. The file
// must exist under that name alone, not under the bare one as well.
TEST_F(MainWindow, SaveAsThroughTheFileDialogAddsTheConfigurationExtension) {
  QString chosen = WorldPath(QStringLiteral("mine"));
  QString dialogTitle;
  OnNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << modal->metaObject()->className();
    dialogTitle = dialog->windowTitle();
    ChooseInFileDialog(dialog, chosen);  // as its Save button does
  });
  window_->State().config.source = QStringLiteral("Saved");
  Action("mnuFileSaveAs")->trigger();
  EXPECT_EQ(dialogTitle, QStringLiteral("Save As"));
  EXPECT_EQ(window_->State().configPath, chosen + QStringLiteral(".007"));
  EXPECT_TRUE(QFileInfo::exists(chosen + QStringLiteral(".007")));
  EXPECT_FALSE(QFileInfo::exists(chosen));
  // A name with an extension of the user's own keeps it.
  window_->chooseFile = [&](FileDialogKind) { return WorldPath(QStringLiteral("mine.cfg")); };
  Action("mnuFileSaveAs")->trigger();
  EXPECT_EQ(window_->State().configPath, WorldPath(QStringLiteral("mine.cfg")));
}

// A write that fails halfway must not leave half a line, or the next item would be glued to it.
// The log has to end with three whole lines: the header, "before" and "after".
TEST_F(MainWindow, AFailedWriteSaysWhyAndLeavesOnlyWholeLines) {
  StartSource();
  Monitor();
  window_->OnReceiveLogItem(Record(QStringLiteral("before")));
  QString log = window_->Log().Path();
  {
    // Twenty bytes take just ".,App,07/03/2026 09:" of the new line. The block ends the limit, so
    // that the later item can be written.
    FileSizeLimit full(QFileInfo(log).size() + 20);  // room for part of the next line only
    window_->OnReceiveLogItem(Record(QStringLiteral("does not fit")));
  }
  window_->FlushList();
  EXPECT_EQ(StatusText(), QStringLiteral("Cannot write to the log %1: File too large").arg(log));
  window_->OnReceiveLogItem(Record(QStringLiteral("after")));
  window_->StopMonitoring();
  std::string text = ReadAll(log.toStdString());
  EXPECT_EQ(text.find("does not fit"), std::string::npos);
  EXPECT_EQ(Count(text, "\r\n"), 3u) << text;
  EXPECT_NE(text.find("\"before\""), std::string::npos);
  // The line end in front of the searched text proves that "after" starts a line of its own,
  // directly behind a complete one.
  EXPECT_NE(text.find("\r\n.,App,07/03/2026 09:05:07,2,7,12,\"after\""), std::string::npos) << text;
}

// The comparison is exact, so "xml" in small letters is refused like "JSON". WriteConfiguration
// does not check the format, which is what makes such a file possible here.
TEST_F(MainWindow, OpenRefusesALogFormatOtherThanCsvOrXml) {
  for (const char* format : {"JSON", "xml"}) {
    ViewerConfiguration wrong;
    ResetData(&wrong);
    wrong.source = QStringLiteral("App");
    wrong.logFormat = QString::fromUtf8(format);
    QString path = WorldPath(QStringLiteral("format.007"));
    ASSERT_FALSE(WriteConfiguration(path, wrong));
    ViewerConfiguration before = window_->State().config;
    auto message = AnswerNextMessage();
    window_->OpenConfiguration(path);
    ASSERT_TRUE(message->seen);
    EXPECT_EQ(message->text, QStringLiteral("%1 is not a configuration file: field 37: \"%2\" is not a log format (CSV or XML)")
                                 .arg(path, QString::fromUtf8(format)));
    EXPECT_EQ(window_->State().config, before);
  }
}

TEST_F(MainWindow, AFirstRunOpensLargeEnoughForTheStatusBarAndTheLastColumnStretches) {
  window_->Form_Load({});
  EXPECT_EQ(window_->geometry(), FirstRunPlacement());
  QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
  // The size is 1000 by 650, held to 90 percent of the usable screen in each direction. On 1280 by
  // 720 that is at most 1152 by 648, so the window would open at 1000 by 648.
  EXPECT_EQ(window_->size(), QSize(1000, 650).boundedTo(screen * 0.9));
  EXPECT_GT(window_->width(), 433) << "not the 6500-twip default of an old first run";
  StartSource();
  Monitor();
  ASSERT_TRUE(PumpQtUntil([&] { return window_->statusBar()->isVisible(); }));
  // Each panel's rectangle is moved into window coordinates, so one that runs past the right or
  // lower edge is noticed.
  for (QLabel* panel : window_->statusBar()->findChildren<QLabel*>()) {
    QRect shown = QRect(panel->mapTo(window_.get(), QPoint(0, 0)), panel->size());
    EXPECT_TRUE(window_->rect().contains(shown)) << panel->objectName().toStdString() << " is cut off";
  }
  QHeaderView* header = window_->List()->horizontalHeader();
  int last = header->count() - 1;
  window_->resize(1200, 650);
  ASSERT_TRUE(PumpQtUntil([&] { return header->viewport()->width() > 1100; }));
  // The right edge of the last column has to meet the right edge of the header's view, with
  // neither a gap nor a scroll range.
  EXPECT_EQ(header->sectionViewportPosition(last) + header->sectionSize(last), header->viewport()->width());
}

// Rows for the features below: severities 0, 1, 2, 3 and 5, categories 7 and 9.
void ShowFeatureRows(frmMain* window) {
  // The word "disk" is in rows 1 and 3 only, which the find test counts on, and the severities and
  // categories are mixed so that each toggle hides a different set. The rows go through
  // ShowLogItem and so do not count as received.
  const struct {
    const char* description;
    qint16 severity, category;
  } rows[] = {{"alpha", 0, 7}, {"beta disk", 1, 7}, {"gamma", 2, 9}, {"disk delta", 3, 7}, {"epsilon", 5, 9}};
  for (const auto& row : rows) {
    LogRecord r = Record(QString::fromUtf8(row.description));
    r.severity = row.severity;
    r.category = row.category;
    window->ShowLogItem(r);
  }
  window->FlushList();
}

// Typing highlights at once, ignoring case, while stepping moves the current row. From row 4, the
// newest, Return goes round the end to row 1, F3 goes on to row 3, and Shift+F3 goes back to row
// 1.
TEST_F(MainWindow, FindHighlightsTheMatchingRowsAndStepsThroughThemWithF3AndShiftF3) {
  window_->resize(1000, 500);  // the toolbar's boxes all in view
  StartSource();
  Monitor();
  ShowFeatureRows(window_.get());
  // Shortcuts and keyboard focus need an active window; without this the keys below might reach
  // nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QTest::keyClick(window_->List(), Qt::Key_F, Qt::ControlModifier);
  auto* find = window_->findChild<QLineEdit*>(QStringLiteral("txtFind"));
  ASSERT_TRUE(find->hasFocus()) << "Ctrl+F goes to the find box";
  QTest::keyClicks(find, QStringLiteral("DISK"));
  QAbstractItemModel* shown = window_->List()->model();
  for (int row = 0; row < 5; ++row) {
    bool match = row == 1 || row == 3;
    // The highlight takes the place of the severity colour: row 3 has severity 3 and would
    // otherwise show that colour.
    EXPECT_EQ(shown->index(row, 0).data(Qt::BackgroundRole).value<QColor>() == FindHighlightColor(), match) << row;
  }
  auto currentDescription = [&] { return Description(window_->List()->currentIndex().row()); };
  QTest::keyClick(find, Qt::Key_Return);
  EXPECT_EQ(currentDescription(), QStringLiteral("beta disk")) << "from the newest (auto-scroll's current row), round";
  QTest::keyClick(window_->List(), Qt::Key_F3);
  EXPECT_EQ(currentDescription(), QStringLiteral("disk delta"));
  QTest::keyClick(window_->List(), Qt::Key_F3, Qt::ShiftModifier);
  EXPECT_EQ(currentDescription(), QStringLiteral("beta disk"));
  // The found row stays selected while items arrive.
  window_->ShowLogItem(Record(QStringLiteral("zeta")));
  // A row found this way counts as the user's selection, so auto-scroll must not jump to "zeta".
  window_->FlushList();
  EXPECT_EQ(currentDescription(), QStringLiteral("beta disk"));
  find->setText(QStringLiteral("nowhere"));
  EXPECT_FALSE(window_->FindNext());
  EXPECT_EQ(StatusText(), QStringLiteral("\"nowhere\" is in none of the rows shown"));
}

TEST_F(MainWindow, SeverityAndCategoryTogglesHideRowsWithoutDroppingThemAndTheCountsSaySo) {
  StartSource();
  Monitor();
  ShowFeatureRows(window_.get());
  auto* counts = window_->findChild<QLabel*>(QStringLiteral("panelCounts"));
  // Nothing has been received yet, because these rows did not come from the monitor.
  EXPECT_EQ(counts->text(), QStringLiteral("5 shown / 5 listed / 0 received / 0 skipped"));
  Action("Sev2")->trigger();
  // Sev2 hides "gamma", and Sev3 hides "disk delta" and also "epsilon" with its severity 5, which
  // leaves two of the five.
  Action("Sev3")->trigger();  // 3 and above
  EXPECT_EQ(Column(window_->List(), 1), (QStringList{"alpha", "beta disk"}));
  EXPECT_EQ(counts->text(), QStringLiteral("2 shown / 5 listed / 0 received / 0 skipped"));
  Action("Sev3")->trigger();
  auto* menu = window_->findChild<QMenu*>(QStringLiteral("mnuCategories"));
  QStringList offered;
  for (QAction* category : menu->actions()) offered.append(category->text());
  EXPECT_EQ(offered, (QStringList{"Category 7", "Category 9"}));
  // Sev2 is still off at this point. Category 7 takes away "alpha", "beta disk" and "disk delta",
  // "gamma" is hidden by its severity, and "epsilon" remains.
  Action("Category7")->trigger();
  EXPECT_EQ(Column(window_->List(), 1), QStringList{"epsilon"});
  Action("Category7")->trigger();
  Action("Sev2")->trigger();
  EXPECT_EQ(window_->List()->model()->rowCount(), 5) << "nothing was dropped";

  // Received and skipped count the run's items, whatever the list shows.
  PublishAndWait("live one\n", QStringLiteral("live one"));
  // The number is read out of the message text and added up: 15 + 2 = 17. Of the six rows listed
  // only the live one passes the text filter, and only it was received.
  window_->OnStatusMessage(QStringLiteral("Skipped 15 items"));
  window_->OnStatusMessage(QStringLiteral("Skipped 2 items"));
  window_->findChild<QLineEdit*>(QStringLiteral("txtFilter"))->setText(QStringLiteral("live"));
  EXPECT_EQ(counts->text(), QStringLiteral("1 shown / 6 listed / 1 received / 17 skipped"));
}

// The record has seven parameters while the list has columns for two, so the window must take its
// text from the record and not from the list's cells.
TEST_F(MainWindow, TheDetailsWindowShowsEveryFieldAndParameterOfTheCurrentRowAndCopiesThem) {
  window_->resize(900, 500);
  StartSource();
  Monitor();
  LogRecord full = Record(QStringLiteral("Disk almost full, and this description runs on far past the width of its column"),
                          {"a", "b", "c", "d", "e", "f", "g"});
  full.time = QDateTime(QDate(2026, 7, 3), QTime(9, 5, 7, 250));
  full.code32 = 0x40047004;
  full.fileName = QStringLiteral("disk.cpp");
  window_->ShowLogItem(Record(QStringLiteral("plain")));
  window_->ShowLogItem(full);
  window_->FlushList();
  QTableView* list = window_->List();
  // Waits until the list is high enough for its second row to be laid out, because the clicks go
  // to that row's place on the screen.
  ASSERT_TRUE(PumpQtUntil([&] { return list->viewport()->height() > 60; }));
  QPoint row1 = list->visualRect(list->model()->index(1, 1)).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row1);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row1);
  auto* details = window_->findChild<frmDetail*>(QStringLiteral("frmDetail"));
  ASSERT_NE(details, nullptr);
  ASSERT_TRUE(details->isVisible());
  QString text = details->Text();
  for (const char* line : {"Server: .\n", "Source: App\n", "Severity: 2\n", "Category: 7\n", "Code: 12\n",
                           "Code32: 1074032644 (0x40047004)\n", "FileName: disk.cpp\n", "FunctionName: CWorker::Step\n",
                           "ParameterCount: 7\n", "Parameter 1: a\n", "Parameter 7: g\n"}) {
    EXPECT_TRUE(text.contains(QString::fromUtf8(line))) << line << " in\n" << text.toStdString();
  }
  EXPECT_TRUE(text.contains(QStringLiteral("Time: ") + GeneralDate(full.time) + QLatin1Char('\n')));
  EXPECT_TRUE(GeneralDate(full.time).contains(QStringLiteral(".250"))) << "the list's time has milliseconds";
  QTest::mouseClick(details->findChild<QPushButton*>(QStringLiteral("cmdCopy")), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), text);
  QDir().mkpath(QString::fromStdString(kel::testing::BinDir().parent_path().string()));
  // Leaves a picture of the window beside the folder of the binaries for a person to look at; the
  // test does not check it.
  details->grab().save(QString::fromStdString((kel::testing::BinDir().parent_path() / "LoupeView-detail.png").string()));

  // It follows the current row.
  list->selectionModel()->setCurrentIndex(list->model()->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  EXPECT_TRUE(details->Text().contains(QStringLiteral("Description: plain\n")));

  // A cell its column cuts off tells its whole text as a tool tip; one it shows whole tells nothing.
  auto tip = [&](int row) {
    QRect cell = list->visualRect(list->model()->index(row, 1));
    QHelpEvent event(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(list->viewport(), &event);
    return QToolTip::text();
  };
  list->setColumnWidth(1, 120);
  // Row 0 is asked first, so that a tip still up from the long row cannot be taken for its own. At
  // 120 pixels "plain" fits and the long description does not.
  EXPECT_EQ(tip(0), QString());
  EXPECT_EQ(tip(1), full.description);
}

TEST_F(MainWindow, TimesShowMillisecondsInTheListAndCopyButTheCsvLogKeepsItsPattern) {
  StartSource();
  Monitor();
  LogRecord r = Record(QStringLiteral("timed"));
  r.time = QDateTime(QDate(2026, 7, 3), QTime(9, 5, 7, 42));
  // OnReceiveLogItem takes the record both to the disk log and to the list, so one record shows
  // both formats: 42 ms appear as .042 in the list, while the log stops at the seconds.
  window_->OnReceiveLogItem(r);
  window_->FlushList();
  EXPECT_TRUE(Column(window_->List(), 0).first().contains(QStringLiteral("05:07.042"))) << Column(window_->List(), 0).first().toStdString();
  window_->List()->selectAll();
  Action("mnuEditCopy")->trigger();
  EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("05:07.042\ttimed")));
  window_->StopMonitoring();
  std::string log = ReadAll((LogFolder() + QStringLiteral("/App_07032026_090507.txt")).toStdString());
  EXPECT_NE(log.find(".,App,07/03/2026 09:05:07,2,7,12,\"timed\""), std::string::npos) << log;
}

// The export follows the quick filter, so it writes two of the three rows, and the extension
// chooses the format. Without one the file dialog adds .csv.
TEST_F(MainWindow, ExportWritesTheShownRowsAsCsvOrJsonLines) {
  StartSource();
  Monitor();
  window_->ShowLogItem(Record(QStringLiteral("kept, with \"quotes\""), {QStringLiteral("p1")}));
  window_->ShowLogItem(Record(QStringLiteral("filtered out")));
  window_->ShowLogItem(Record(QStringLiteral("kept too")));
  window_->FlushList();
  window_->findChild<QLineEdit*>(QStringLiteral("txtFilter"))->setText(QStringLiteral("kept"));
  QString chosen = WorldPath(QStringLiteral("rows"));
  OnNextModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    ChooseInFileDialog(dialog, chosen);
  });
  Action("mnuFileExport")->trigger();
  QString time = GeneralDate(Record(QString()).time);
  // A cell is quoted only when it needs it, and a quote inside is doubled; "kept too" stays bare.
  // This differs from the disk log, which puts quotes around each description and ends its lines
  // in CR LF.
  EXPECT_EQ(QString::fromStdString(ReadAll((chosen + QStringLiteral(".csv")).toStdString())),
            QStringLiteral("Time,Description,Function,Parameter 1,Parameter 2\n") + time +
                QStringLiteral(",\"kept, with \"\"quotes\"\"\",CWorker::Step,p1,\n") + time +
                QStringLiteral(",kept too,CWorker::Step,,\n"));
  EXPECT_EQ(StatusText(), QStringLiteral("Exported 2 rows to %1.csv").arg(chosen));

  window_->chooseFile = [&](FileDialogKind kind) {
    EXPECT_EQ(kind, FileDialogKind::Export);
    return WorldPath(QStringLiteral("rows.jsonl"));
  };
  Action("mnuFileExport")->trigger();
  QList<QByteArray> lines = QByteArray::fromStdString(ReadAll(WorldPath(QStringLiteral("rows.jsonl")).toStdString())).split('\n');
  ASSERT_EQ(lines.size(), 3);  // two rows and nothing after the last line end
  QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
  EXPECT_EQ(first.value(QStringLiteral("Description")).toString(), QStringLiteral("kept, with \"quotes\""));
  EXPECT_EQ(first.value(QStringLiteral("Parameter 1")).toString(), QStringLiteral("p1"));
  EXPECT_EQ(first.value(QStringLiteral("Time")).toString(), time);
}

// Space and Ctrl+P work the same toggle, so the second undoes the first. Ctrl+C needs no click
// before it, because auto-scroll has already selected the newest row, "epsilon".
TEST_F(MainWindow, KeyboardShortcutsPauseClearAndCopy) {
  StartSource();
  Monitor();
  ShowFeatureRows(window_.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QTableView* list = window_->List();
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_TRUE(window_->IsPaused());
  QTest::keyClick(list, Qt::Key_P, Qt::ControlModifier);
  EXPECT_FALSE(window_->IsPaused());
  QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
  EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("\tepsilon\t"))) << "the selected newest row";
  QTest::keyClick(list, Qt::Key_L, Qt::ControlModifier);
  EXPECT_EQ(list->model()->rowCount(), 0);
  // In the filter box a space is text.
  auto* filter = window_->findChild<QLineEdit*>(QStringLiteral("txtFilter"));
  // Space pauses only when the list has the focus. In a text box it has to arrive as a character
  // and leave the run going.
  filter->setFocus();
  QTest::keyClicks(filter, QStringLiteral("a b"));
  EXPECT_EQ(filter->text(), QStringLiteral("a b"));
  EXPECT_FALSE(window_->IsPaused());
}

// Losing the source does not end the run: IsMonitoring stays true, the rows stay, and the window
// looks for the source again by itself. A new process under the same name is enough for it to go
// on.
TEST_F(MainWindow, ALiveSourceThatGoesAwayIsWatchedAgainOnceItIsBack) {
  StartSource();
  Monitor();
  PublishAndWait("before the gap\n", QStringLiteral("before the gap"));
  source_.Terminate();
  // Waits for the process to end, so that the next one can take over its name.
  source_.Wait();
  ASSERT_TRUE(PumpQtUntil([&] { return StatusText().endsWith(QStringLiteral("; waiting for the source to come back")); }))
      << StatusText().toStdString();
  EXPECT_TRUE(window_->IsMonitoring());
  StartSource();
  ASSERT_TRUE(PumpQtUntil([&] { return StatusText().startsWith(QStringLiteral("The source is back")); }))
      << StatusText().toStdString();
  ASSERT_TRUE(PublishUntil("after the gap", [&] { return Column(window_->List(), 1).contains(QStringLiteral("after the gap")); }));
  EXPECT_EQ(Column(window_->List(), 1).first(), QStringLiteral("before the gap")) << "the list goes on";
  QString log = window_->Log().Path();
  window_->StopMonitoring();
  // Both items have to be in one file, which shows that coming back did not open a second log.
  std::string text = ReadAll(log.toStdString());
  EXPECT_NE(text.find("\"before the gap\""), std::string::npos);
  EXPECT_NE(text.find("\"after the gap\""), std::string::npos) << "one log for the whole run";
}

// Widths are stored under names without spaces, such as Parameter2, while the header says
// "Parameter 2". The last column stretches with the window, so its width is not the user's and is
// not stored.
TEST_F(MainWindow, ColumnWidthsTheUserSetsAreKeptForTheNextRun) {
  window_->Form_Load({});
  StartSource();
  Monitor();
  QHeaderView* header = window_->List()->horizontalHeader();
  header->resizeSection(1, 222);  // Description, as a drag of its edge does
  // The widths are written on closing, and the next window reads them in its Form_Load.
  window_->close();
  EXPECT_EQ(ReadColumnWidths().value(QStringLiteral("Description")), 222);
  EXPECT_FALSE(ReadColumnWidths().contains(QStringLiteral("Parameter2"))) << "the last column follows the window";

  window_ = std::make_unique<frmMain>();
  ResetData(&window_->State().config);
  window_->show();
  window_->Form_Load({});
  Monitor();
  EXPECT_EQ(window_->List()->horizontalHeader()->sectionSize(1), 222);
  // A column that the user did not touch keeps its default width, so one changed width does not
  // fix the others.
  EXPECT_EQ(window_->List()->horizontalHeader()->sectionSize(2), DefaultWidthOf(LogColumn::kFunctionName));
}

}  // namespace
}  // namespace kel::view
