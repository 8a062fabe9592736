/*
 * Shows a stream of log records in a table and lets the user filter, search, copy, export, print
 * and log them to disk. A record arrives through OnReceiveLogItem, waits in model_ until FlushList
 * runs, and reaches the table through the filtering model shown_. The table's row numbers are
 * shown_'s, so they are mapped back before model_ is asked for a record. StartMonitoring and
 * StopMonitoring open and close a run: the link, the disk log and the columns, in that order.
 * state_ holds what the dialogs edit, while runMode_ keeps the mode the current run was started
 * with.
 */
#include "LoupeView/frmMain.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPageSetupDialog>
#include <QPainter>
#include <QPrintDialog>
#include <QHelpEvent>
#include <QPrintPreviewDialog>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QToolTip>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTextDocument>
#include <QTime>
#include <QToolBar>

#include "LoupeView/ConfigurationFile.h"
#include "LoupeView/ConnectionName.h"
#include "LoupeView/RowExport.h"
#include "LoupeView/ViewerSettings.h"
#include "LoupeView/frmAbout.h"
#include "LoupeView/frmOptions.h"
#include "LoupeView/frmProperties.h"

namespace kel::view {
namespace {

// At most one repaint of the list per 33 ms (30 a second): painting rows is what a fast stream costs.
constexpr int kFrameMs = 33;
// How often a live source that went away is looked for again.
constexpr int kReconnectMs = 250;
// The list's layout is reckoned in twips. The width margin is twice the left one, so the list ends
// as far from the right edge as it starts from the left: a window 9000 wide gives a list from 60
// to 8940.
constexpr int kListLeftTwips = 60;
constexpr int kListMarginTwips = 120;
constexpr int kListGapTwips = 60;
// Taken off the window's height for what lies outside the list, and also the smallest height at
// which the list is resized at all.
constexpr int kReservedHeightTwips = 800;
// Longer texts (a name of any length, a file's garbled field) are cut: a message box shows them whole.
constexpr qsizetype kMaxMessageLength = 600;

// The two conversions undo each other for whole pixels: ToPixels divides as double and rounds to
// the nearest, where an integer division would cut a fraction off and let the list shrink by a
// pixel.
int ToTwips(int pixels) { return pixels * kTwipsPerPixel; }
int ToPixels(int twips) { return static_cast<int>(std::lround(double(twips) / kTwipsPerPixel)); }

// A plain glyph for a toolbar button the icon theme lacks and the style has no picture for.
QIcon DrawnIcon(void (*draw)(QPainter&)) {
  // The glyphs' coordinates are pixels in this 16 by 16 square. A new pixmap's content is
  // undefined until it is filled, so the fill comes before the painter. The white brush makes a
  // later rectangle cover an earlier one, which is how the Copy glyph gets one sheet in front of
  // the other.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setPen(QPen(Qt::black, 1));
  painter.setBrush(Qt::white);
  draw(painter);
  return QIcon(pixmap);
}

QIcon ThemeIcon(const char* name, QIcon fallback) { return QIcon::fromTheme(QString::fromUtf8(name), fallback); }

// Rows as text for the clipboard and the printer: the visible headers, then one line per row.
QList<QStringList> RowTexts(const EventListModel& model, const QList<int>& rows) {
  QList<QStringList> lines;
  QStringList headers;
  for (LogColumn column : model.Columns()) headers.append(HeaderOf(column));
  lines.append(headers);
  for (int row : rows) {
    QStringList cells;
    for (LogColumn column : model.Columns()) cells.append(CellText(model.RecordAt(row), column));
    lines.append(cells);
  }
  return lines;
}

// Shows a cell's whole text as its tool tip when the column cuts it off.
class CutOffTextDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    // Other help events, such as What's This, keep the base class's handling.
    if (event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    QString text = index.data().toString();
    constexpr int kCellMargins = 8;
    // The margins stand for the space the cell leaves around its text. With a column 100 pixels
    // wide, a text of 95 counts as 103 and gets a tip, one of 90 counts as 98 and gets none.
    if (option.fontMetrics.horizontalAdvance(text) + kCellMargins > option.rect.width()) {
      QToolTip::showText(event->globalPos(), text, view, option.rect);
    } else {
      // Without this the tip of a cut-off cell would stay up while the mouse rests on a neighbour
      // that fits.
      QToolTip::hideText();
    }
    // True ends the event here, so the base class does not put up a tip of its own.
    return true;
  }
};

}  // namespace

// All lengths are twips. Example: a window of 9000 by 7000 with a toolbar of 400 and a status bar
// of 300 gives top 400 + 60 = 460, width 9000 - 120 = 8880 and height 7000 - 300 - 400 - 800 =
// 5500. The gap under the toolbar is not taken off the height; the reserved 800 covers it.
ListPlacement ListPlacementFor(int windowWidth, int windowHeight, bool toolbarVisible, int toolbarHeight,
                               bool statusBarVisible, int statusBarHeight, int currentListHeight) {
  ListPlacement p{kListLeftTwips, 0, windowWidth - kListMarginTwips, currentListHeight};
  int h = windowHeight;
  if (statusBarVisible) h -= statusBarHeight;
  if (toolbarVisible) {
    p.top = toolbarHeight + kListGapTwips;
    h -= toolbarHeight;
  }
  // A window with no more than the reserve left keeps the list's present height, so the height
  // cannot become zero or negative by this subtraction.
  if (h > kReservedHeightTwips) p.height = h - kReservedHeightTwips;
  return p;
}

// Wires the window together without starting a run; Form_Load does that. The order of the Build
// calls matters: BuildMenus puts pause_ into the View menu, and BuildToolBar creates it. The
// link's callbacks hold this window's pointer, which is why the destructor stops the link first.
frmMain::frmMain(QWidget* parent)
    : QMainWindow(parent),
      link_([this](LogRecord record) { OnReceiveLogItem(std::move(record)); },
            [this](const QString& description) { OnItemFailure(description); },
            [this](const QString& text) { OnStatusMessage(text); },
            [this](const QString& why) { OnStreamEnded(why); }),
      printer_(QPrinter::HighResolution) {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(kMainCaption);
  auto* client = new QWidget(this);
  setCentralWidget(client);
  lvEvents_ = new QTableView(client);
  lvEvents_->setObjectName(QStringLiteral("lvEvents"));
  // model_ holds the records and shown_ the part of them the filters let through. The table sees
  // only shown_, so hiding rows drops nothing from model_.
  shown_.setSourceModel(&model_);
  // Setting the model gives the table a new selection model, so the connections to
  // selectionModel() further down have to come after this line.
  lvEvents_->setModel(&shown_);
  lvEvents_->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvEvents_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvEvents_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvEvents_->setShowGrid(false);
  lvEvents_->setWordWrap(false);
  lvEvents_->verticalHeader()->hide();
  // Every row has the same fixed height, one line of text and a little air, so no row has to be
  // measured as records stream in.
  lvEvents_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  lvEvents_->verticalHeader()->setDefaultSectionSize(lvEvents_->fontMetrics().height() + 4);
  lvEvents_->horizontalHeader()->setHighlightSections(false);
  lvEvents_->horizontalHeader()->setStretchLastSection(true);
  lvEvents_->setItemDelegate(new CutOffTextDelegate(lvEvents_));
  // Widths the user gives a column are kept for the next run; the last column's follows the window.
  connect(lvEvents_->horizontalHeader(), &QHeaderView::sectionResized, this, [this](int section, int, int width) {
    // Only widths the user drags are stored: InitDisplay raises settingUpColumns_ while it sets
    // widths itself, and the last section is left out because it stretches. With five columns,
    // sections 0 to 3 are kept. The key is the column's header rather than its position, so a
    // width follows its column when the configuration shows a different set.
    if (settingUpColumns_ || section < 0 || section + 1 >= model_.Columns().size()) return;
    columnWidths_.insert(LogHeaderOf(model_.Columns()[section]), width);
  });
  connect(lvEvents_, &QTableView::doubleClicked, this, [this] { ShowDetails(); });
  connect(lvEvents_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { UpdateDetails(); });
  // A selection the user makes holds the list still (auto-scroll waits) until it is cleared; the selection
  // auto-scroll makes itself does not.
  connect(lvEvents_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!autoSelecting_) userSelection_ = lvEvents_->selectionModel()->hasSelection();
  });
  BuildToolBar(client);
  BuildMenus();
  BuildStatusBar();
  // Single shot: the first record that has to wait starts the timer, and those that follow within
  // the interval share its repaint.
  frame_.setSingleShot(true);
  frame_.setInterval(kFrameMs);
  connect(&frame_, &QTimer::timeout, this, &frmMain::OnFrame);
  reconnect_.setInterval(kReconnectMs);
  connect(&reconnect_, &QTimer::timeout, this, &frmMain::TryReconnect);
  // The file commands ask for a path through this member rather than calling ChooseFile, so
  // another function can answer in the dialog's place.
  chooseFile = [this](FileDialogKind kind) { return ChooseFile(kind); };
}

frmMain::~frmMain() {
  // Nothing may reach the window while it is being taken apart.
  link_.Stop();
  // Comes after the link has stopped, since OnReceiveLogItem writes to this log for as long as
  // records arrive.
  diskLog_.Close();
}

void frmMain::BuildMenus() {
  // Returns the action so that a caller can chain a shortcut or keep the pointer. The object name
  // is more than a label: the toolbar's Print button finds its menu command by it.
  auto add = [this](QMenu* menu, const char* name, const QString& caption, auto slot) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QString::fromUtf8(name));
    connect(action, &QAction::triggered, this, slot);
    return action;
  };
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->setObjectName(QStringLiteral("mnuFile"));
  add(file, "mnuFileNew", QStringLiteral("&New Configuration..."), [this] { mnuFileNew_Click(); });
  add(file, "mnuFileOpen", QStringLiteral("&Open Configuration..."), [this] { mnuFileOpen_Click(); });
  add(file, "mnuFileClose", QStringLiteral("&Close"), [this] { StopMonitoring(); });
  file->addSeparator();
  add(file, "mnuFileSave", QStringLiteral("&Save Configuration"), [this] { mnuFileSave_Click(); });
  add(file, "mnuFileSaveAs", QStringLiteral("Save Configuration &As..."), [this] { mnuFileSaveAs_Click(); });
  add(file, "mnuFileExport", QStringLiteral("&Export Shown Rows..."), [this] { mnuFileExport_Click(); })
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));  // Ctrl+E is a line edit's End on X11
  file->addSeparator();
  add(file, "mnuFileStart", QStringLiteral("S&tart Monitoring"), [this] { StartMonitoring(); });
  add(file, "mnuFileStop", QStringLiteral("St&op Monitoring"), [this] { StopMonitoring(); });
  file->addSeparator();
  add(file, "mnuFileProperties", QStringLiteral("Propert&ies"), [this] { mnuFileProperties_Click(); });
  file->addSeparator();
  add(file, "mnuFilePageSetup", QStringLiteral("Page Set&up..."), [this] {
    QPageSetupDialog dialog(&printer_, this);
    dialog.setWindowTitle(QStringLiteral("Page Setup"));
    dialog.exec();
  });
  add(file, "mnuFilePrintPreview", QStringLiteral("Print Pre&view"), [this] {
    QPrintPreviewDialog dialog(&printer_, this);
    connect(&dialog, &QPrintPreviewDialog::paintRequested, this, &frmMain::Print);
    dialog.exec();
  });
  add(file, "mnuFilePrint", QStringLiteral("&Print..."), [this] {
    QPrintDialog dialog(&printer_, this);
    if (dialog.exec() == QDialog::Accepted) Print(&printer_);
  });
  mruSeparator_ = file->addSeparator();
  // The entries are made once, in a fixed number, and look their path up when clicked, so
  // RebuildRecentMenu only has to change texts and visibility. The path passed on is a reference
  // into recentFiles_, so OpenConfiguration has to be done with it before the list changes.
  for (int i = 0; i < kRecentFileCount; ++i) {
    QAction* entry = file->addAction(QString());
    entry->setObjectName(QStringLiteral("mnuFileMRU%1").arg(i));
    connect(entry, &QAction::triggered, this, [this, i] {
      if (i < recentFiles_.size()) OpenConfiguration(recentFiles_[i]);
    });
    mnuFileMRU_.append(entry);
  }
  file->addSeparator();
  add(file, "mnuFileExit", QStringLiteral("E&xit"), [this] { close(); });

  QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
  QAction* copy = add(edit, "mnuEditCopy", QStringLiteral("&Copy"), [this] { mnuEditCopy_Click(); });
  copy->setShortcut(QKeySequence::Copy);
  edit->addSeparator();
  add(edit, "mnuEditFind", QStringLiteral("&Find..."), [this] {
    txtFind_->setFocus(Qt::ShortcutFocusReason);
    txtFind_->selectAll();
  })->setShortcut(QKeySequence::Find);
  add(edit, "mnuEditFindNext", QStringLiteral("Find &Next"), [this] { FindNext(true); })->setShortcut(QKeySequence(Qt::Key_F3));
  add(edit, "mnuEditFindPrevious", QStringLiteral("Find &Previous"), [this] { FindNext(false); })
      ->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
  edit->addSeparator();
  add(edit, "mnuEditClear", QStringLiteral("C&lear List"), [this] { ClearList(); })
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));

  QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
  // By the time triggered is emitted the action has already flipped, so isChecked() gives the new
  // state. The layout is redone at once because showing or hiding a bar does not resize the
  // window.
  mnuViewToolbar_ = add(view, "mnuViewToolbar", QStringLiteral("&Toolbar"), [this] {
    tbToolBar_->setVisible(mnuViewToolbar_->isChecked());
    Form_Resize();
  });
  mnuViewStatusBar_ = add(view, "mnuViewStatusBar", QStringLiteral("Status &Bar"), [this] {
    statusBar()->setVisible(mnuViewStatusBar_->isChecked());
    Form_Resize();
  });
  mnuViewAutoScroll_ = add(view, "mnuViewAutoScroll", QStringLiteral("&Auto Scroll"),
                           [this] { autoScroll_ = mnuViewAutoScroll_->isChecked(); });
  // setChecked emits toggled but not triggered, so switching these on here does not run their
  // commands.
  for (QAction* toggle : {mnuViewToolbar_, mnuViewStatusBar_, mnuViewAutoScroll_}) {
    toggle->setCheckable(true);
    toggle->setChecked(true);
  }
  // The same action as the toolbar's button, so the check mark, the shortcuts and the pause state
  // cannot drift apart.
  view->addAction(pause_);
  add(view, "mnuViewDetails", QStringLiteral("&Details..."), [this] { ShowDetails(); })
      ->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));  // Ctrl+D deletes in a line edit on X11
  QAction* refresh = add(view, "mnuViewRefresh", QStringLiteral("&Refresh"), [this] {
    FlushList();
    lvEvents_->viewport()->update();
  });
  refresh->setShortcut(QKeySequence::Refresh);

  QMenu* tools = menuBar()->addMenu(QStringLiteral("&Tools"));
  add(tools, "mnuToolsOptions", QStringLiteral("&Options..."), [this] { mnuToolsOptions_Click(); });

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  add(help, "mnuHelpContents", QStringLiteral("&Contents"), [this] { ShowHelpMissing(); });
  add(help, "mnuHelpSearchForHelpOn", QStringLiteral("&Search For Help On..."), [this] { ShowHelpMissing(); });
  add(help, "mnuHelpAbout", QStringLiteral("&About "), [this] {
    frmAbout about(this);
    about.exec();
  });
  RebuildRecentMenu();
}

void frmMain::BuildToolBar(QWidget* client) {
  tbToolBar_ = new QToolBar(client);
  tbToolBar_->setObjectName(QStringLiteral("tbToolBar"));
  tbToolBar_->setMovable(false);
  tbToolBar_->setIconSize(QSize(16, 16));
  QStyle* s = style();
  // Each entry is an object name that doubles as the button's text, an icon, and what a click
  // runs. The Print entry looks its menu action up at the click, not here, because the menus are
  // built after the toolbar. The connection below keeps its own copy of the function, so this
  // local table may go.
  const std::tuple<const char*, QIcon, std::function<void()>> buttons[] = {
      {"New", ThemeIcon("document-new", s->standardIcon(QStyle::SP_FileIcon)), [this] { mnuFileNew_Click(); }},
      {"Open", ThemeIcon("document-open", s->standardIcon(QStyle::SP_DialogOpenButton)), [this] { mnuFileOpen_Click(); }},
      {"Save", ThemeIcon("document-save", s->standardIcon(QStyle::SP_DialogSaveButton)), [this] { mnuFileSave_Click(); }},
      {"Print", ThemeIcon("document-print", DrawnIcon([](QPainter& p) {
         p.drawRect(3, 1, 9, 5);
         p.drawRect(1, 6, 13, 6);
         p.drawRect(3, 10, 9, 5);
       })),
       [this] { findChild<QAction*>(QStringLiteral("mnuFilePrint"))->trigger(); }},
      {"Copy", ThemeIcon("edit-copy", DrawnIcon([](QPainter& p) {
         p.drawRect(1, 1, 8, 10);
         p.drawRect(6, 4, 8, 10);
       })),
       [this] { mnuEditCopy_Click(); }},
  };
  for (const auto& [key, icon, run] : buttons) {
    QAction* button = tbToolBar_->addAction(icon, QString::fromUtf8(key));
    button->setObjectName(QString::fromUtf8(key));
    button->setData(QString::fromUtf8(key));
    // tbToolBar_ButtonClick: the menu commands report their own failures; nothing else escapes.
    connect(button, &QAction::triggered, this, run);
  }
  tbToolBar_->addSeparator();
  pause_ = tbToolBar_->addAction(ThemeIcon("media-playback-pause", s->standardIcon(QStyle::SP_MediaPause)),
                                 QStringLiteral("&Pause"));
  pause_->setObjectName(QStringLiteral("Pause"));
  pause_->setData(QStringLiteral("Pause"));
  pause_->setCheckable(true);
  pause_->setShortcuts({QKeySequence(Qt::Key_Space), QKeySequence(Qt::CTRL | Qt::Key_P)});
  pause_->setToolTip(QStringLiteral("Hold the list; items are still received and logged"));
  connect(pause_, &QAction::toggled, this, &frmMain::SetPaused);
  auto* filter = new QLineEdit(tbToolBar_);
  filter->setObjectName(QStringLiteral("txtFilter"));
  filter->setPlaceholderText(QStringLiteral("Filter"));
  filter->setClearButtonEnabled(true);
  filter->setMaximumWidth(220);
  filter->setToolTip(QStringLiteral("Show only the rows that contain this text"));
  // Filtering happens at every keystroke and changes only which rows are shown, hence the new
  // counts.
  connect(filter, &QLineEdit::textChanged, this, [this](const QString& text) {
    shown_.SetText(text);
    UpdateCounts();
  });
  tbToolBar_->addWidget(filter);
  // Severity and category toggles: hide rows without dropping them from the ring.
  const char* const severityTexts[kSeverityClasses] = {"0", "1", "2", "3+"};
  // One toggle per severity class; the last one, "3+", takes in the higher severities too. They
  // are checked before the signal is connected, so building them does not touch the filter.
  for (int level = 0; level < kSeverityClasses; ++level) {
    QAction* toggle = tbToolBar_->addAction(QString::fromUtf8(severityTexts[level]));
    toggle->setObjectName(QStringLiteral("Sev%1").arg(level));
    toggle->setCheckable(true);
    toggle->setChecked(true);
    toggle->setToolTip(QStringLiteral("Show the items of severity %1").arg(QString::fromUtf8(severityTexts[level])));
    connect(toggle, &QAction::toggled, this, [this, level](bool shown) {
      shown_.SetSeverityShown(level, shown);
      UpdateCounts();
    });
  }
  auto* categories = new QToolButton(tbToolBar_);
  categories->setObjectName(QStringLiteral("tbCategories"));
  categories->setText(QStringLiteral("Categories"));
  categories->setToolTip(QStringLiteral("Show or hide the items of each category seen"));
  categories->setPopupMode(QToolButton::InstantPopup);
  categoryMenu_ = new QMenu(categories);
  categoryMenu_->setObjectName(QStringLiteral("mnuCategories"));
  categories->setMenu(categoryMenu_);
  tbToolBar_->addWidget(categories);
  txtFind_ = new QLineEdit(tbToolBar_);
  txtFind_->setObjectName(QStringLiteral("txtFind"));
  txtFind_->setPlaceholderText(QStringLiteral("Find (Ctrl+F, F3)"));
  txtFind_->setClearButtonEnabled(true);
  txtFind_->setMaximumWidth(180);
  txtFind_->setToolTip(QStringLiteral("Highlight the rows that contain this text; Enter or F3 selects the next"));
  // Typing only marks the matches; the current row stays where it is until FindNext is asked to
  // move it.
  connect(txtFind_, &QLineEdit::textChanged, this, [this](const QString& text) { shown_.SetHighlight(text); });
  connect(txtFind_, &QLineEdit::returnPressed, this, [this] { FindNext(true); });
  tbToolBar_->addWidget(txtFind_);
}

void frmMain::BuildStatusBar() {
  statusBar()->setObjectName(QStringLiteral("sbStatusBar"));
  statusBar()->setSizeGripEnabled(true);
  // The starting text also names the label, "Status" giving panelStatus. Permanent widgets are not
  // covered by the status bar's temporary messages, and the stretch shares out the spare width.
  auto panel = [this](const char* text, int stretch) {
    auto* label = new QLabel(QString::fromUtf8(text));
    label->setObjectName(QStringLiteral("panel%1").arg(QString::fromUtf8(text)));
    label->setFrameShape(QFrame::Panel);
    label->setFrameShadow(QFrame::Sunken);
    statusBar()->addPermanentWidget(label, stretch);
    return label;
  };
  panelStatus_ = panel("Status", 4);
  // A long status (a log's path) is cut rather than pushing the other panels out of the window.
  panelStatus_->setSizePolicy(QSizePolicy::Ignored, panelStatus_->sizePolicy().verticalPolicy());
  panelMachine_ = panel("Machine", 1);
  panelSource_ = panel("Source", 1);
  panelCounts_ = panel("Counts", 0);  // as wide as its text
  panelCounts_->setToolTip(QStringLiteral("Rows shown / in the list / items received / skipped by the source"));
  // The colours come from SeverityColor, so a change there reaches this legend without an edit
  // here.
  auto* legend = new QLabel(QStringLiteral("Severity <span style=\"background-color:%1\">&nbsp;2&nbsp;</span> "
                                           "<span style=\"background-color:%2\">&nbsp;3+&nbsp;</span>")
                                .arg(SeverityColor(2).name(), SeverityColor(3).name()));
  legend->setObjectName(QStringLiteral("panelLegend"));
  legend->setTextFormat(Qt::RichText);
  statusBar()->addPermanentWidget(legend);
}

// Reads the saved settings and then, if the command line asks for it, starts a run. The start has
// to be last: StartMonitoring uses the log folder, and InitDisplay uses the column widths read
// here.
void frmMain::Form_Load(const QStringList& arguments) {
  setGeometry(HasWindowPlacement() ? VisiblePlacement(ReadWindowPlacement()) : FirstRunPlacement());
  state_.logFileFolder = ReadLogFileFolder();
  state_.displayCnt = ReadDisplayCnt();
  model_.SetCapacity(state_.displayCnt);
  recentFiles_ = ReadRecentFiles();
  RebuildRecentMenu();
  columnWidths_ = ReadColumnWidths();
  // Set by hand next to the check mark, since setChecked does not emit the triggered signal that
  // the menu command listens to.
  autoScroll_ = true;
  mnuViewAutoScroll_->setChecked(true);
  if (GetCommandLine(arguments, &state_.config) == StartRequest::Start) RestartMonitoring();
}

void frmMain::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  Form_Resize();
}

void frmMain::Form_Resize() {
  // The window's height is its client height below the title (the menu bar included); the toolbar is the
  // top of the client area, so the list's top is measured from there.
  bool toolbar = !tbToolBar_->isHidden();
  // isHidden tells whether the bar itself was switched off. isVisible would also be false while
  // the window is not on screen yet, and a layout done then would leave no room for the bars.
  bool status = !statusBar()->isHidden();
  int toolbarHeight = toolbar ? tbToolBar_->sizeHint().height() : 0;
  tbToolBar_->setGeometry(0, 0, centralWidget()->width(), toolbarHeight);
  // Qt's sizes are pixels and the placement is reckoned in twips, so the values are converted on
  // the way in and back on the way out. The list's present height goes in as the one to keep when
  // the window is too small.
  ListPlacement p = ListPlacementFor(ToTwips(width()), ToTwips(height()), toolbar, ToTwips(toolbarHeight), status,
                                     ToTwips(statusBar()->sizeHint().height()), ToTwips(lvEvents_->height()));
  lvEvents_->setGeometry(ToPixels(p.left), ToPixels(p.top), ToPixels(p.width), ToPixels(p.height));
}

void frmMain::closeEvent(QCloseEvent* event) {
  QString snapshot = qEnvironmentVariable("LOUPEVIEW_SNAPSHOT");
  // Taken before the run is stopped, because StopMonitoring empties the list and resets the status
  // text the snapshot records.
  if (!snapshot.isEmpty()) SaveSnapshot(snapshot);
  StopMonitoring();
  const QWidgetList windows = QApplication::topLevelWidgets();
  for (qsizetype i = windows.size() - 1; i >= 0; --i) {
    if (windows[i] != this && windows[i]->isVisible()) windows[i]->close();
  }
  // A minimized window writes nothing, so the placement stored earlier stays. For a maximized or
  // full-screen window the normal geometry is stored, so the next run opens at the size the user
  // had before enlarging it.
  if (!isMinimized()) WriteWindowPlacement(TwipsOf(isMaximized() || isFullScreen() ? normalGeometry() : geometry()));
  WriteLogFileFolder(state_.logFileFolder);
  WriteDisplayCnt(state_.displayCnt);
  // With no widths known, whatever is stored is left alone.
  if (!columnWidths_.isEmpty()) WriteColumnWidths(columnWidths_);
  event->accept();
}

// Starts a run from state_ and returns whether it is running. It returns false at once when a run
// is already on; RestartMonitoring is the way to apply changed settings. Any failure on the way is
// shown in a box and leaves monitoring_ false, with neither the link nor the log left open.
bool frmMain::StartMonitoring() {
  if (monitoring_) return false;
  QString folder = EffectiveLogFolder(state_.logFileFolder);
  // Only the default folder is created here. A folder the user named is taken as it is.
  if (state_.logFileFolder.isEmpty() && !QFileInfo::exists(folder)) {
    // The default folder is the user's own: created private, as the state folders around it are.
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString suffix;
  // The suffix tells the source what to do with files: 1 plays one back, 0 records. Folder /logs
  // with file number 3 gives ",1,/logs,3" for playback and ",0,/logs" for recording; real time
  // adds nothing.
  if (state_.mode == RunMode::DiskRead) {
    suffix = QStringLiteral(",1,") + folder + QLatin1Char(',') + state_.diskFileNumber;
  } else if (state_.mode == RunMode::DiskLog) {
    suffix = QStringLiteral(",0,") + folder;
  }
  // Copied because the Options dialog can change state_.mode while the run is on; the handlers
  // below must go on treating its records by the mode it started in.
  runMode_ = state_.mode;
  itemFailures_ = 0;
  received_ = skipped_ = 0;
  lastItemFailure_.clear();
  // DiskLog has the monitor write; otherwise the viewer does, unless logging is switched off.
  bool logging = runMode_ != RunMode::DiskLog && state_.config.enableLogging != 0;
  // The cheap check of the names comes first, then the link, then the log file, so that a name
  // that cannot be used or a source that cannot be reached leaves no new log behind.
  std::optional<QString> failure = ConnectionNameProblem(state_.config.server, state_.config.source);
  // Kept in a member because TryReconnect starts the link again under the same name.
  displayName_ = MonitorDisplayName(state_.config.server, state_.config.source, suffix);
  if (!failure) failure = link_.Start(displayName_);
  if (!failure && logging) {
    failure = diskLog_.Open(state_.config, folder, now());
    // The link is already running when the log fails to open, so it is taken down again; otherwise
    // records would arrive for a run that was reported as failed.
    if (failure) link_.Stop();
  }
  if (failure) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("StartMonitoring"), Elided(*failure, kMaxMessageLength),
                    QMessageBox::Ok | QMessageBox::Cancel, this);
    // Either button just closes the box; the outcome is the same.
    box.exec();
    return false;
  }
  InitDisplay();
  monitoring_ = true;
  QString logged = logging ? QStringLiteral("logging to %1").arg(diskLog_.Path()) : QStringLiteral("not logging");
  // The log's text is lower case because playback uses it in mid-sentence; on its own its first
  // letter is raised, "logging to" becoming "Logging to", and the path after it is left as it is.
  panelStatus_->setText(runMode_ == RunMode::DiskLog    ? QStringLiteral("Recording into %1").arg(folder)
                        : runMode_ == RunMode::DiskRead ? QStringLiteral("Playing back, %1").arg(logged)
                                                        : logged.left(1).toUpper() + logged.mid(1));
  return true;
}

// Ends the run, or does nothing when none is on. The link stops before the log closes, so no
// record comes in for a closed log. A failure is told only at the very end, when the window is
// already back in its idle state, because the message box lets other events run while it is open.
void frmMain::StopMonitoring() {
  if (!monitoring_) return;
  reconnect_.stop();
  std::optional<QString> failure = link_.Stop();
  // Whatever the mode is now: the log this run opened is the one to close.
  if (std::optional<QString> closing = diskLog_.Close()) failure = closing;
  // OnItemFailure logged the first failure when it happened, so a total is worth a line only from
  // the second on.
  if (itemFailures_ > 1) {
    qWarning("LoupeView: %d items of this run could not be shown or written", itemFailures_);
  }
  UninitDisplay();
  monitoring_ = false;
  panelStatus_->setText(QStringLiteral("Status"));
  if (!failure) return;
  if (closingOnSignal_) {
    // Nobody may be there to press OK: the window closes all the same, and the log keeps the reason.
    panelStatus_->setText(Elided(*failure, kMaxMessageLength));
    qWarning("LoupeView: %s", qUtf8Printable(*failure));
    ReportToErrorLog(QStringLiteral("StopMonitoring"), *failure);
    return;
  }
  QMessageBox box(QMessageBox::Warning, QStringLiteral("stop Monitoring"), Elided(*failure, kMaxMessageLength),
                  QMessageBox::Ok, this);
  box.exec();
}

void frmMain::RestartMonitoring() {
  StopMonitoring();
  StartMonitoring();
}

// Prepares the list for a run: column set first, then a width for each, the user's own where one
// is stored and the default otherwise. The flag keeps these changes from being taken for the
// user's and stored.
void frmMain::InitDisplay() {
  panelMachine_->setText(state_.config.server);
  panelSource_->setText(state_.config.source);
  settingUpColumns_ = true;
  model_.SetColumns(ColumnsFor(state_.config));
  for (int i = 0; i < model_.Columns().size(); ++i) {
    LogColumn column = model_.Columns()[i];
    lvEvents_->setColumnWidth(i, columnWidths_.value(LogHeaderOf(column), DefaultWidthOf(column)));
  }
  settingUpColumns_ = false;
}

void frmMain::UninitDisplay() {
  // A frame still due would otherwise fire after the run and flush a list that has been emptied.
  frame_.stop();
  model_.Clear();
  model_.SetColumns({});
  UpdateCounts();
}

void frmMain::OnReceiveLogItem(LogRecord record) {
  // Counted before the mode decides where the record goes, so the received figure covers records
  // that are not listed.
  ++received_;
  // ShowLogItem takes the record by value and gets a copy, because the disk log below still needs
  // this one.
  if (runMode_ != RunMode::DiskRead) ShowLogItem(record);
  if (runMode_ != RunMode::DiskLog) {
    if (std::optional<QString> failure = diskLog_.Write(record)) OnItemFailure(*failure);
  }
}

// Hands a record to the model, where it waits for the next flush. Setting the capacity each time
// lets a new list size take hold during a run. The category is read before the record is moved
// from.
void frmMain::ShowLogItem(LogRecord record) {
  model_.SetCapacity(state_.displayCnt);
  if (!categories_.contains(record.category)) AddCategoryToggle(record.category);
  model_.Append(std::move(record));
  // A running timer is left alone. Restarting it for each record would push the repaint back again
  // and again, and a stream faster than the interval would not be drawn at all.
  if (!frame_.isActive()) frame_.start();
}

void frmMain::OnItemFailure(const QString& description) {
  // Only the first failure of a run goes to the log, so a source full of bad items cannot flood
  // it. The status panel shows the latest one, with the count, at the next flush.
  if (++itemFailures_ == 1) qWarning("LoupeView: %s", qUtf8Printable(description));
  lastItemFailure_ = description;
  if (!frame_.isActive()) frame_.start();
}

void frmMain::OnStatusMessage(const QString& text) {
  // A text starting "Skipped 12" adds 12 to the skipped total; other texts are just shown. The
  // expression is static so that it is compiled once.
  static const QRegularExpression kSkipped(QStringLiteral("^Skipped (\\d+)"));
  if (QRegularExpressionMatch skipped = kSkipped.match(text); skipped.hasMatch()) skipped_ += skipped.captured(1).toLongLong();
  UpdateCounts();
  qWarning("LoupeView: %s: %s", qUtf8Printable(state_.config.source), qUtf8Printable(text));
  panelStatus_->setText(QStringLiteral("%1 (%2)").arg(text, QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
}

void frmMain::OnStreamEnded(const QString& why) {
  qWarning("LoupeView: %s: %s", qUtf8Printable(state_.config.source), qUtf8Printable(why));
  QString at = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
  // Only a live source is waited for. A recording or a playback that ends just says why, and the
  // run stays on until it is stopped.
  if (runMode_ != RunMode::RealTime) {
    panelStatus_->setText(QStringLiteral("%1 (%2)").arg(why, at));
    return;
  }
  // As loupe-tail --retry: a live source that went away is bound again once it is back, and the list and the
  // disk log go on. The link is let go after the sink's call has returned.
  gapStart_.start();
  panelStatus_->setText(QStringLiteral("%1 (%2); waiting for the source to come back").arg(why, at));
  // The run may have been stopped by the time this fires, hence the check; without it the timer
  // would look for a source nobody is watching any more. Having this window as context drops the
  // call if the window is gone.
  QTimer::singleShot(0, this, [this] {
    if (!monitoring_) return;
    link_.Stop();
    reconnect_.start();
  });
}

void frmMain::TryReconnect() {
  // Start returns a failure text or nothing, so a true value here means the source is still away.
  // It is not reported: the timer repeats and the next tick tries again.
  if (!monitoring_ || link_.Start(displayName_)) return;
  reconnect_.stop();
  // The time runs from the moment the stream ended and is shown to a tenth: 2340 ms reads 2.3 s.
  panelStatus_->setText(QStringLiteral("The source is back (%1), after %2 s away")
                            .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))
                            .arg(gapStart_.elapsed() / 1000.0, 0, 'f', 1));
}

void frmMain::OnFrame() { FlushList(); }

// Brings the list and the status up to date. The frame timer ends here, and so do commands that
// need the waiting records now; stopping the timer spares them a second pass. While paused only
// the status and the counts change, and the records go on waiting in the model.
void frmMain::FlushList() {
  frame_.stop();
  if (itemFailures_ > 0) {
    panelStatus_->setText(itemFailures_ == 1 ? lastItemFailure_
                                             : QStringLiteral("%1 (%2 items)").arg(lastItemFailure_).arg(itemFailures_));
  }
  if (!paused_) AppendPending();
  UpdateCounts();
}

void frmMain::AppendPending() {
  // A selection can go without selectionChanged, as when a model is reset, and the flag would then
  // hold auto-scroll back with nothing selected.
  if (userSelection_ && !lvEvents_->selectionModel()->hasSelection()) userSelection_ = false;
  bool follow = autoScroll_ && !userSelection_;
  // Without following, the rows being read stay in view while the oldest are trimmed above them.
  QModelIndex top = lvEvents_->indexAt(QPoint(0, 0));
  std::optional<quint64> topSequence;
  // The sequence number is remembered, not the row, because a flush can trim rows above it. If the
  // top row is 40 and ten older ones are trimmed, the same record is found again at row 30. It has
  // to be read before Flush.
  if (!follow && top.isValid()) topSequence = model_.SequenceAt(shown_.mapToSource(top).row());
  if (!model_.Flush() || shown_.rowCount() == 0) return;
  if (follow) {
    QModelIndex newest = shown_.index(shown_.rowCount() - 1, 0);
    // The selection signal is delivered within the next call, so raising the flag around it is
    // enough to tell this selection from one the user makes.
    autoSelecting_ = true;
    lvEvents_->selectionModel()->setCurrentIndex(newest, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    autoSelecting_ = false;
    lvEvents_->scrollToBottom();
  } else if (topSequence) {
    int row = model_.RowOfSequence(*topSequence);
    // A top record that has been trimmed away gives a negative row, and the view goes to the
    // oldest row shown. One that is still held but filtered out maps to an invalid index, and the
    // view is left where it is.
    QModelIndex keep = row >= 0 ? shown_.mapFromSource(model_.index(row, 0)) : shown_.index(0, 0);
    if (keep.isValid()) lvEvents_->scrollTo(keep, QAbstractItemView::PositionAtTop);
  }
}

void frmMain::UpdateCounts() {
  panelCounts_->setText(QStringLiteral("%1 shown / %2 listed / %3 received / %4 skipped")
                            .arg(shown_.rowCount()).arg(model_.rowCount())
                            .arg(received_).arg(skipped_));
}

// Called once for each category, at its first record; the set remembers it so that no second
// toggle is made. The toggles outlive a run, and so does what the user chose with them.
void frmMain::AddCategoryToggle(qint16 category) {
  categories_.insert(category);
  QAction* toggle = new QAction(QStringLiteral("Category %1").arg(category), categoryMenu_);
  toggle->setObjectName(QStringLiteral("Category%1").arg(category));
  toggle->setCheckable(true);
  toggle->setChecked(true);
  connect(toggle, &QAction::toggled, this, [this, category](bool shown) {
    shown_.SetCategoryShown(category, shown);
    UpdateCounts();
  });
  // In number order, so a category is found where the reader looks for it.
  QAction* before = nullptr;
  for (QAction* existing : categoryMenu_->actions()) {
    // mid(8) cuts "Category" off the object name, leaving the number. Comparing numbers puts 3
    // before 12, which comparing the names would not. If no larger one exists, before stays null
    // and the toggle goes to the end.
    if (existing->objectName().mid(8).toInt() > category) {
      before = existing;
      break;
    }
  }
  categoryMenu_->insertAction(before, toggle);
}

// Selects the nearest shown row after or before the current one that contains the text, going
// round the end, and returns whether there was one. The flush lets waiting records be searched
// too, unless the list is paused.
bool frmMain::FindNext(bool forward) {
  FlushList();
  QString text = txtFind_->text();
  shown_.SetHighlight(text);
  int count = shown_.rowCount();
  if (text.isEmpty() || count == 0) return false;
  QModelIndex current = lvEvents_->currentIndex();
  // Without a current row the search starts just outside the list, at -1 or count, so the first
  // step lands on the first or the last row.
  int from = current.isValid() ? current.row() : (forward ? -1 : count);
  for (int step = 1; step <= count; ++step) {
    // The remainder of a negative number is negative in C++, so count is added and the remainder
    // taken again. With 5 rows, back from row 0: -1 % 5 = -1, then 4; forward from row 4: 5 % 5 =
    // 0. The last step comes back to the starting row, so a sole match that is already current is
    // found again.
    int row = ((from + (forward ? step : -step)) % count + count) % count;
    if (!RowContains(model_, shown_.mapToSource(shown_.index(row, 0)).row(), text)) continue;
    // The user's own selection: auto-scroll waits while it stands.
    QModelIndex found = shown_.index(row, 0);
    lvEvents_->selectionModel()->setCurrentIndex(found, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    lvEvents_->scrollTo(found);
    return true;
  }
  panelStatus_->setText(QStringLiteral("\"%1\" is in none of the rows shown").arg(Elided(text, 60)));
  return false;
}

// Empties the list while the run goes on; the received and skipped totals stay. Dropping the
// user's selection flag lets auto-scroll take up again with the next records.
void frmMain::ClearList() {
  model_.Clear();
  userSelection_ = false;
  UpdateCounts();
  UpdateDetails();
}

void frmMain::ShowDetails() {
  // Made at the first use, then reused; the window is its parent and deletes it.
  if (!detail_) detail_ = new frmDetail(this);
  detail_->show();
  detail_->raise();
  // Comes after show(), because UpdateDetails does nothing while the dialog is not visible.
  UpdateDetails();
}

void frmMain::UpdateDetails() {
  if (!detail_ || !detail_->isVisible()) return;
  QModelIndex current = lvEvents_->currentIndex();
  // The pointer leads straight to the model's record, so it serves for this call only; a later
  // flush may trim that record away.
  detail_->ShowRecord(current.isValid() ? &model_.RecordAt(shown_.mapToSource(current).row()) : nullptr);
}

void frmMain::mnuFileExport_Click() {
  FlushList();
  QString path = chooseFile(FileDialogKind::Export);
  if (path.isEmpty()) return;
  // Collected after the dialog has closed. Records go on arriving while it is open, and row
  // numbers taken earlier could by then belong to other records.
  QList<int> rows = ShownRows();
  // QSaveFile writes beside the target and replaces it only in commit(), which is reached only
  // when every byte was written. A failed export therefore leaves an existing file as it was.
  QSaveFile file(path);
  QByteArray bytes = ExportRows(model_, rows, ExportFormatFor(path));
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    ShowMessage(QStringLiteral("Cannot export to %1: %2").arg(path, file.errorString()), QStringLiteral("Export"));
    return;
  }
  panelStatus_->setText(QStringLiteral("Exported %1 rows to %2").arg(rows.size()).arg(path));
}

void frmMain::SetPaused(bool paused) {
  // setChecked below makes the action emit toggled, which calls this method again; the check ends
  // that round. It also lets code call SetPaused directly and have the button follow.
  if (paused_ == paused) return;
  paused_ = paused;
  pause_->setChecked(paused);
  // What arrived during the pause appears at once instead of waiting for the next record.
  if (!paused) FlushList();
}

// Gives the model rows of what the filters let through, in the order shown, ready for RowTexts and
// ExportRows.
QList<int> frmMain::ShownRows() const {
  QList<int> rows;
  for (int row = 0; row < shown_.rowCount(); ++row) rows.append(shown_.mapToSource(shown_.index(row, 0)).row());
  return rows;
}

void frmMain::CloseOnSignal() {
  // Set before close(), because closeEvent stops the run and StopMonitoring would otherwise wait
  // at a message box.
  closingOnSignal_ = true;
  close();
}

void frmMain::ShowMessage(const QString& text, const QString& title) {
  QMessageBox box(QMessageBox::Warning, title, Elided(text, kMaxMessageLength), QMessageBox::Ok, this);
  box.exec();
}

void frmMain::ShowHelpMissing() {
  QMessageBox box(QMessageBox::Information, windowTitle(),
                  QStringLiteral("Unable to display Help Contents. There is no Help associated with this project."),
                  QMessageBox::Ok, this);
  box.exec();
}

// Returns the chosen path, or an empty string when the user cancels, which the callers take as
// nothing to do. Exports start in the home folder; configurations start beside the one in use, if
// there is one.
QString frmMain::ChooseFile(FileDialogKind kind) {
  bool open = kind == FileDialogKind::Open;
  bool exporting = kind == FileDialogKind::Export;
  QString title = open ? QStringLiteral("Open") : exporting ? QStringLiteral("Export Shown Rows") : QStringLiteral("Save As");
  QString filter = exporting ? QStringLiteral("CSV (*.csv);;JSON lines (*.jsonl *.json)") : QtFilterOf(kConfigurationFilter);
  QString start = exporting || state_.configPath.isEmpty() ? QDir::homePath() : QFileInfo(state_.configPath).path();
  QFileDialog dialog(this, title, start, filter);
  dialog.setObjectName(QStringLiteral("dlgCommonDialog"));
  dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
  // The dialog adds it itself, so that it asks before replacing the file actually written.
  if (!open) dialog.setDefaultSuffix(exporting ? QStringLiteral("csv") : kConfigurationExtension.mid(1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

void frmMain::mnuFileNew_Click() {
  if (state_.dirty) mnuFileSave_Click();
  ResetData(&state_.config);
  // Options come before Properties because accepting Properties restarts the run, which then picks
  // up the mode and folder just chosen.
  mnuToolsOptions_Click();
  mnuFileProperties_Click();
}

void frmMain::mnuFileOpen_Click() {
  QString path = chooseFile(FileDialogKind::Open);
  if (!path.isEmpty()) OpenConfiguration(path);
}

void frmMain::OpenConfiguration(const QString& path) {
  // Read into a local first, so a file that cannot be read or names an unusable source leaves the
  // current configuration and the run untouched.
  ViewerConfiguration read;
  std::optional<QString> failure = ReadConfiguration(path, &read);
  if (!failure) {
    if (std::optional<QString> name = ConnectionNameProblem(read.server, read.source)) {
      failure = QStringLiteral("%1 cannot be used: %2").arg(path, *name);
    }
  }
  if (failure) {
    // A file that failed is dropped from the recent list. The failure text is complete by now;
    // path may refer to the entry being removed, so it is not used after this line.
    ForgetRecent(path);
    ShowMessage(*failure, QStringLiteral("Open"));
    return;
  }
  state_.config = read;
  // Copied before RememberRecent rearranges the list that path may refer to.
  state_.configPath = path;
  RememberRecent(path);
  RestartMonitoring();
}

void frmMain::mnuFileSave_Click() {
  // A configuration without a file yet has to be given one first.
  if (state_.configPath.isEmpty()) return mnuFileSaveAs_Click();
  if (std::optional<QString> failure = WriteConfiguration(state_.configPath, state_.config)) {
    ShowMessage(*failure, QStringLiteral("Save"));
    return;
  }
  state_.dirty = false;
  RememberRecent(state_.configPath);
}

void frmMain::mnuFileSaveAs_Click() {
  QString path = chooseFile(FileDialogKind::SaveAs);
  if (path.isEmpty()) return;
  // Named as Open's filter finds it, unless the user gave an extension of their own.
  if (QFileInfo(path).suffix().isEmpty()) path += kConfigurationExtension;
  if (std::optional<QString> failure = WriteConfiguration(path, state_.config)) {
    ShowMessage(*failure, QStringLiteral("Save As"));
    return;
  }
  // Taken over only once the file is written, so after a failure Save still goes to the former
  // file.
  state_.configPath = path;
  setWindowTitle(path + QStringLiteral(" - ") + kMainCaption);
  state_.dirty = false;
  RememberRecent(path);
}

void frmMain::mnuFileProperties_Click() {
  frmProperties dialog(&state_, this);
  dialog.exec();
  // The dialog works on state_ itself. Cancelling leaves the run alone and the configuration
  // unmarked; accepting marks it for saving and restarts the run.
  if (dialog.bCancelled) return;
  state_.dirty = true;
  RestartMonitoring();
}

void frmMain::mnuToolsOptions_Click() {
  frmOptions dialog(&state_, this);
  dialog.exec();
  // The list size applies at the next row; the mode and the folder at the next start.
  model_.SetCapacity(state_.displayCnt);
}

void frmMain::mnuEditCopy_Click() {
  FlushList();
  QList<int> rows;
  for (const QModelIndex& index : lvEvents_->selectionModel()->selectedRows()) rows.append(shown_.mapToSource(index).row());
  if (rows.isEmpty()) return;
  // The selection model lists rows as they were selected, not as they stand in the list. Sorting
  // puts a selection made from the bottom up back into list order.
  std::sort(rows.begin(), rows.end());
  QStringList lines;
  for (const QStringList& cells : RowTexts(model_, rows)) lines.append(cells.join(QLatin1Char('\t')));
  QApplication::clipboard()->setText(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

// Builds an HTML table of the shown rows and lets QTextDocument break it into pages. Both printing
// and the preview come here, and the preview may ask more than once.
void frmMain::Print(QPrinter* printer) {
  FlushList();
  QList<QStringList> lines = RowTexts(model_, ShownRows());
  QString html = QStringLiteral("<h3>%1</h3><table border=\"1\" cellspacing=\"0\" cellpadding=\"2\">")
                     .arg((state_.config.server + QLatin1Char('/') + state_.config.source).toHtmlEscaped());
  for (qsizetype i = 0; i < lines.size(); ++i) {
    html += QStringLiteral("<tr>");
    for (const QString& cell : lines[i]) {
      html += (i == 0 ? QStringLiteral("<th>%1</th>") : QStringLiteral("<td>%1</td>")).arg(cell.toHtmlEscaped());
    }
    html += QStringLiteral("</tr>");
  }
  html += QStringLiteral("</table>");
  QTextDocument document;
  document.setHtml(html);
  document.print(printer);
}

// Saves a picture of the window and, beside it, a text file with the status, the current row and
// the shown rows. Failures are only logged, and the text is written even if the picture was not.
void frmMain::SaveSnapshot(const QString& pngPath) {
  FlushList();
  if (!grab().save(pngPath, "PNG")) qWarning("LoupeView: cannot save the window's picture to %s", qUtf8Printable(pngPath));
  QStringList lines{QStringLiteral("fonts: %1").arg(QFontDatabase::families().size()),
                    QStringLiteral("status: %1").arg(panelStatus_->text())};
  QModelIndex current = lvEvents_->currentIndex();
  if (current.isValid()) {
    // RowTexts puts the headers first, so the row asked for is the last line.
    lines.append(QStringLiteral("current: ") + RowTexts(model_, {shown_.mapToSource(current).row()}).last().join(QLatin1Char('\t')));
  }
  for (const QStringList& cells : RowTexts(model_, ShownRows())) lines.append(cells.join(QLatin1Char('\t')));
  // Only the last extension is replaced: shot.v2.png gets shot.v2.txt.
  QFile text(QFileInfo(pngPath).path() + QLatin1Char('/') + QFileInfo(pngPath).completeBaseName() + QStringLiteral(".txt"));
  if (!text.open(QIODevice::WriteOnly) || text.write((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) < 0) {
    qWarning("LoupeView: cannot write %s", qUtf8Printable(text.fileName()));
  }
}

void frmMain::RememberRecent(const QString& path) {
  // The absolute path is made before the list is touched, because path may refer to one of its
  // entries. It also makes a file opened by a relative path the same entry as before.
  QString absolute = QFileInfo(path).absoluteFilePath();
  // Removing and then prepending moves a known file to the top without listing it twice.
  recentFiles_.removeAll(absolute);
  recentFiles_.prepend(absolute);
  while (recentFiles_.size() > kRecentFileCount) recentFiles_.removeLast();
  WriteRecentFiles(recentFiles_);
  RebuildRecentMenu();
}

void frmMain::ForgetRecent(const QString& path) {
  // A path that was not in the list changes nothing, so neither the settings nor the menu is
  // written again.
  if (recentFiles_.removeAll(QFileInfo(path).absoluteFilePath()) == 0) return;
  WriteRecentFiles(recentFiles_);
  RebuildRecentMenu();
}

void frmMain::RebuildRecentMenu() {
  for (int i = 0; i < mnuFileMRU_.size(); ++i) {
    bool used = i < recentFiles_.size();
    mnuFileMRU_[i]->setVisible(used);
    // The number after the ampersand is the entry's access key, counted from 1.
    if (used) mnuFileMRU_[i]->setText(QStringLiteral("&%1 %2").arg(i + 1).arg(recentFiles_[i]));
  }
  mruSeparator_->setVisible(!recentFiles_.isEmpty());
}

}  // namespace kel::view
