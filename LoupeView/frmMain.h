#pragma once
// The main window, "Real-time Message Viewer": binds a monitor for one server and source, shows each item it
// receives as a row of lvEvents (a bounded list, DisplayCnt rows) and, depending on the run mode, writes it to
// the disk log. Everything here runs on the GUI thread, which is also the monitor's apartment.
#include <QMainWindow>
#include <QPointer>
#include <QPrinter>
#include <QSet>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <memory>

#include "LoupeView/CommandLine.h"
#include "LoupeView/DiskLog.h"
#include "LoupeView/EventFilterModel.h"
#include "LoupeView/EventListModel.h"
#include "LoupeView/PlatformBridge.h"
#include "LoupeView/ViewerState.h"
#include "LoupeView/frmDetail.h"

class QAction;
class QLineEdit;
class QMenu;
class QLabel;
class QTableView;
class QToolBar;

namespace kel::view {

inline const QString kMainCaption = QStringLiteral("Real-time Message Viewer");

enum class FileDialogKind { Open, SaveAs, Export };

// The list's place in twips, from the window's size and its bars (see frmMain::Form_Resize).
struct ListPlacement {
  int left, top, width, height;
};
ListPlacement ListPlacementFor(int windowWidth, int windowHeight, bool toolbarVisible, int toolbarHeight,
                               bool statusBarVisible, int statusBarHeight, int currentListHeight);

class frmMain final : public QMainWindow {
  Q_OBJECT
 public:
  explicit frmMain(QWidget* parent = nullptr);
  ~frmMain() override;

  // Form_Load: places the window from the settings, reads LogFileFolder and DisplayCnt, turns AutoScroll on,
  // applies the command line (the arguments after the program's name) and starts monitoring when it named
  // a server and a source.
  void Form_Load(const QStringList& arguments);

  bool StartMonitoring();  // false when it failed (and said so) or was already monitoring
  void StopMonitoring();
  void RestartMonitoring();
  bool IsMonitoring() const { return monitoring_; }
  // SIGINT or SIGTERM: closes the window as Exit does, but what fails on the way goes to the Status panel and
  // the error log instead of a message box, so nothing waits for a user who may not be there.
  void CloseOnSignal();

  void ShowLogItem(LogRecord record);
  void OnReceiveLogItem(LogRecord record);
  // A failure with one item (reading or writing it): counted, shown in the Status panel, logged once a run.
  void OnItemFailure(const QString& description);
  // A status message of the monitor (the source skipped items for the viewer): shown in the Status panel and
  // logged; the list and the disk log stay as they are.
  void OnStatusMessage(const QString& text);
  // The stream ended (why says how). A live source is then looked for again until it is back, with one line
  // in the Status panel when it went and one when it is back; the rows and the disk log stay as they are.
  void OnStreamEnded(const QString& why);
  // Hands the rows appended since the last frame to the list now (the frame timer does it otherwise).
  void FlushList();

  // The File menu's configuration commands.
  void mnuFileNew_Click();
  void mnuFileOpen_Click();
  void OpenConfiguration(const QString& path);
  void mnuFileSave_Click();
  void mnuFileSaveAs_Click();
  void mnuFileProperties_Click();
  void mnuToolsOptions_Click();
  void mnuEditCopy_Click();
  // Find: selects the next (or previous) shown row holding the find box's text, from the current row, going
  // round at the end; the text's rows are highlighted while it is in the box. False when no row holds it.
  bool FindNext(bool forward = true);
  // Export: the shown rows into a CSV or JSON lines file (RowExport.h), by the name's extension.
  void mnuFileExport_Click();
  // Details: every field of the current item in a window of its own, which follows the current row.
  void ShowDetails();
  // Clear: empties the list (the ring); the disk log and the counts of this run stay.
  void ClearList();
  // Print and Print Preview: the rows the list shows (through the quick filter), with their headers.
  void Print(QPrinter* printer);

  ViewerState& State() { return state_; }
  EventListModel& Model() { return model_; }
  // The rows the list shows: the ring through the quick filter.
  EventFilterModel& Shown() { return shown_; }
  // Pause holds the list as it is; items still arrive, are logged, and join the ring when it ends.
  void SetPaused(bool paused);
  bool IsPaused() const { return paused_; }
  QTableView* List() const { return lvEvents_; }
  QToolBar* ToolBar() const { return tbToolBar_; }
  const DiskLog& Log() const { return diskLog_; }
  bool AutoScroll() const { return autoScroll_; }
  // How the file dialogs are shown; tests replace it. Returns the chosen path, empty when cancelled.
  std::function<QString(FileDialogKind)> chooseFile;
  // The clock the disk log's file name is taken from; tests replace it.
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

 protected:
  void closeEvent(QCloseEvent* event) override;  // Form_Unload
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildMenus();
  void BuildToolBar(QWidget* client);
  void BuildStatusBar();
  void Form_Resize();
  void InitDisplay();
  void UninitDisplay();
  void OnFrame();
  void ShowMessage(const QString& text, const QString& title);
  void ShowHelpMissing();
  QList<int> ShownRows() const;  // the ring's rows that the filter lets through, in order
  // For tests and bug reports (LOUPEVIEW_SNAPSHOT=FILE.png at unload): the window's picture, and beside it
  // FILE.txt with the number of font families, the Status panel, the current row and the list's rows as Copy
  // writes them.
  void SaveSnapshot(const QString& pngPath);
  void AppendPending();  // the flush proper, with auto-scroll or the rows read kept in view
  void UpdateCounts();
  void TryReconnect();
  void UpdateDetails();
  void AddCategoryToggle(qint16 category);
  void RememberRecent(const QString& path);
  void ForgetRecent(const QString& path);
  void RebuildRecentMenu();
  QString ChooseFile(FileDialogKind kind);

  ViewerState state_;
  bool monitoring_ = false;
  bool autoScroll_ = true;
  RunMode runMode_ = RunMode::RealTime;  // the mode the current run started with: Options applies at the next start
  MonitorLink link_;
  DiskLog diskLog_;
  EventListModel model_;
  EventFilterModel shown_;
  bool paused_ = false;
  bool userSelection_ = false;   // the user selected rows: auto-scroll waits until none is selected
  bool autoSelecting_ = false;   // auto-scroll is moving the selection to the newest row
  bool closingOnSignal_ = false;
  QMap<QString, int> columnWidths_;  // the user's, by column (ViewerSettings.h), as read at load and changed since
  bool settingUpColumns_ = false;    // InitDisplay is giving the columns their widths
  QTimer frame_;  // hands appended rows to the view at most once per frame
  QTimer reconnect_;  // running while a live source is away
  QElapsedTimer gapStart_;
  QString displayName_;  // the current run's
  int itemFailures_ = 0;  // in this run
  qint64 received_ = 0;   // items received in this run
  qint64 skipped_ = 0;    // items the source skipped for the viewer in this run
  QSet<qint16> categories_;  // those the category toggles offer: every category seen
  QString lastItemFailure_;
  QPrinter printer_;
  QStringList recentFiles_;

  QTableView* lvEvents_ = nullptr;
  QToolBar* tbToolBar_ = nullptr;
  QLabel* panelStatus_ = nullptr;
  QLabel* panelMachine_ = nullptr;
  QLabel* panelSource_ = nullptr;
  QLabel* panelCounts_ = nullptr;
  QLineEdit* txtFind_ = nullptr;
  QMenu* categoryMenu_ = nullptr;
  QPointer<frmDetail> detail_;
  QAction* mnuViewToolbar_ = nullptr;
  QAction* mnuViewStatusBar_ = nullptr;
  QAction* mnuViewAutoScroll_ = nullptr;
  QAction* pause_ = nullptr;  // the toolbar's Pause button and the View menu's item
  QList<QAction*> mnuFileMRU_;
  QAction* mruSeparator_ = nullptr;
};

}  // namespace kel::view
