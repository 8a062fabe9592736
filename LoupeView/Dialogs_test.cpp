/*
 * Drives the properties, options and about dialogs as a user would, through their child widgets,
 * and checks what ends up in the shared ViewerState. Each test builds a dialog on the fixture's
 * state, fills boxes found by object name, clicks a button and then compares the state, the
 * dialog's result and any message shown. Where a message is expected, AnswerNextMessage is called
 * before the click that raises it. The two editing dialogs differ in what a refused OK leaves
 * behind: properties changes nothing, options keeps what it had assigned by then.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>

#include "LoupeView/ViewerTestSupport.h"
#include "LoupeView/frmAbout.h"
#include "LoupeView/frmOptions.h"
#include "LoupeView/frmProperties.h"

namespace kel::view {
namespace {

using testing::AnswerNextMessage;

// Finds a widget at any depth below the parent by its object name, so renaming a widget in a
// dialog breaks these tests at run time, not when they are compiled. A missing one is reported by
// name; ASSERT_NE cannot be used in a function that returns a value.
template <class T>
T* Child(QWidget* parent, const char* name) {
  T* child = parent->findChild<T*>(QString::fromUtf8(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

void Click(QWidget* dialog, const char* button) {
  // Tests that don't look at the dialog beforehand need not show it themselves.
  if (!dialog->isVisible()) dialog->show();
  QTest::mouseClick(Child<QPushButton>(dialog, button), Qt::LeftButton);
}

class Dialogs : public testing::ViewerTest {
 protected:
  // The base class sets up first, then the state gets a source, without which properties refuses
  // OK, and a folder and count of its own, so that a value left alone can be told from one just
  // entered.
  void SetUp() override {
    ViewerTest::SetUp();
    ResetData(&state_.config);
    state_.config.source = QStringLiteral("App");
    state_.logFileFolder = QStringLiteral("/old");
    state_.displayCnt = 500;
  }
  ViewerState state_;
};

TEST_F(Dialogs, TabsCarryTheirKeysAndToolTipsAndCtrlTabCyclesThePages) {
  frmProperties dialog(&state_);
  dialog.show();
  QTabBar* tabs = dialog.Tabs();
  ASSERT_EQ(tabs->count(), 3);
  const char* const expected[][3] = {{"Connection", "Group1", "Set Options for Group 1"},
                                     {"Display", "Group2", "Set Options for Group 2"},
                                     {"Log", "Group3", "Set Options for Group 3"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tabs->tabText(i), QString::fromUtf8(expected[i][0]));
    EXPECT_EQ(tabs->tabData(i).toString(), QString::fromUtf8(expected[i][1]));
    EXPECT_EQ(tabs->tabToolTip(i), QString::fromUtf8(expected[i][2]));
  }
  // Key events go to the active window, so the shortcut is tried only once the dialog has become
  // active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  // The dialog opens on tab 0, so three presses visit 1 and 2 and wrap round to 0.
  for (int expectedTab : {1, 2, 0}) {
    QTest::keyClick(&dialog, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(tabs->currentIndex(), expectedTab);
    for (int page = 0; page < 3; ++page) {
      EXPECT_EQ(dialog.Page(page)->isEnabled(), page == expectedTab);
      // Pages are not hidden but moved: the current one sits at 210 / 15 = 14 pixels, the others
      // at -20000 / 15 = -1333, far left of the dialog. Disabling them as well keeps the keyboard
      // focus out of pages that can't be seen.
      EXPECT_EQ(dialog.Page(page)->x(), page == expectedTab ? 210 / 15 : -20000 / 15);
    }
  }
  frmOptions options(&state_);
  EXPECT_EQ(options.windowTitle(), QStringLiteral("Options"));
  EXPECT_EQ(options.Tabs()->tabToolTip(0), QStringLiteral("Set Options for Connection"));
  EXPECT_EQ(options.Tabs()->tabData(1).toString(), QStringLiteral("Group2"));
}

TEST_F(Dialogs, OptionsOpensInRealTimeAndOkSwitchesTheModeBack) {
  // The dialog does not take over the mode it finds: it opens on real time even from DiskLog, so
  // an OK without any other change switches the mode back.
  state_.mode = RunMode::DiskLog;
  frmOptions dialog(&state_);
  EXPECT_TRUE(Child<QRadioButton>(&dialog, "bRealTime")->isChecked());
  EXPECT_EQ(Child<QLineEdit>(&dialog, "txtLogFileFolder")->text(), QStringLiteral("/old"));
  EXPECT_EQ(Child<QLineEdit>(&dialog, "txtItemCnt")->text(), QStringLiteral("500"));
  Click(&dialog, "cmdOK");
  EXPECT_EQ(state_.mode, RunMode::RealTime);
  EXPECT_FALSE(dialog.bCancelled);
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(Dialogs, OptionsRefusesListSizesBelowTwoOrNotSixteenBitWithABeepAndStillCloses) {
  // Covers both ends of the range and text that is no whole number: 1 is just below the smallest
  // size, 32768 just above the largest 16-bit value. The refusal concerns the count alone; the
  // folder entered beside it is stored and the dialog closes as accepted.
  for (const char* text : {"1", "0", "-4", "32768", "12ab", "", "7.5"}) {
    frmOptions dialog(&state_);
    int beeps = 0;
    QObject::connect(&dialog, &frmOptions::beeped, [&] { ++beeps; });
    Child<QLineEdit>(&dialog, "txtLogFileFolder")->setText(QStringLiteral("/new"));
    Child<QLineEdit>(&dialog, "txtItemCnt")->setText(QString::fromUtf8(text));
    Click(&dialog, "cmdOK");
    EXPECT_EQ(beeps, 1) << text;
    EXPECT_EQ(state_.displayCnt, 500) << text;
    EXPECT_EQ(state_.logFileFolder, QStringLiteral("/new"));
    EXPECT_EQ(dialog.result(), QDialog::Accepted) << text;
  }
  frmOptions dialog(&state_);
  // The smallest size allowed, with a leading space that the conversion has to ignore.
  Child<QLineEdit>(&dialog, "txtItemCnt")->setText(QStringLiteral(" 2"));
  Click(&dialog, "cmdOK");
  EXPECT_EQ(state_.displayCnt, 2);
}

TEST_F(Dialogs, OptionsReadWithoutAFileNumberAsksAndKeepsWhatWasAlreadyAssigned) {
  frmOptions dialog(&state_);
  dialog.show();
  Child<QLineEdit>(&dialog, "txtLogFileFolder")->setText(QStringLiteral("/records"));
  Child<QLineEdit>(&dialog, "txtItemCnt")->setText(QStringLiteral("42"));
  Child<QRadioButton>(&dialog, "bDiskRead")->setChecked(true);
  // Has to be in place before the click, as the message appears while the click is being handled.
  auto message = AnswerNextMessage();
  Click(&dialog, "cmdOK");
  ASSERT_TRUE(message->seen);
  EXPECT_EQ(message->text, QStringLiteral("Please select a value for DiskFile Number"));
  EXPECT_EQ(message->buttons, QMessageBox::Ok);
  EXPECT_TRUE(dialog.isVisible()) << "the dialog stays open";
  // Cancel does not roll back: folder, count and mode were assigned before the file number was
  // found missing, and they stay in the state although bCancelled is set.
  Click(&dialog, "cmdCancel");
  EXPECT_TRUE(dialog.bCancelled);
  EXPECT_EQ(state_.logFileFolder, QStringLiteral("/records"));
  EXPECT_EQ(state_.displayCnt, 42);
  EXPECT_EQ(state_.mode, RunMode::DiskRead);

  // A second dialog on the same state, this time with a file number, shows that the number was all
  // that kept OK from closing.
  frmOptions again(&state_);
  Child<QRadioButton>(&again, "bDiskRead")->setChecked(true);
  Child<QComboBox>(&again, "textFileNum")->setCurrentText(QStringLiteral("6"));
  Click(&again, "cmdOK");
  EXPECT_EQ(state_.diskFileNumber, QStringLiteral("6"));
  EXPECT_EQ(again.result(), QDialog::Accepted);
}

TEST_F(Dialogs, PropertiesStoresTheLocalServerForAnEmptyOneAndEveryFlagAsShown) {
  frmProperties dialog(&state_);
  EXPECT_TRUE(Child<QCheckBox>(&dialog, "chkDesc")->isChecked());
  EXPECT_TRUE(Child<QCheckBox>(&dialog, "chkLogParam2")->isChecked());
  EXPECT_TRUE(Child<QRadioButton>(&dialog, "chkCSV")->isChecked());
  EXPECT_EQ(Child<QCheckBox>(&dialog, "chkParam5")->text(), QStringLiteral("Paramter 5"));
  EXPECT_EQ(Child<QCheckBox>(&dialog, "chkLogCode32")->text(), QStringLiteral("Code32 (hex)"));
  // An empty box is stored as ".", the name of the local server, so the configuration never
  // receives an empty server from here.
  Child<QLineEdit>(&dialog, "txtServer")->clear();
  Child<QLineEdit>(&dialog, "txtSource")->setText(QStringLiteral("Other"));
  Child<QCheckBox>(&dialog, "chkSev")->setChecked(true);
  Child<QCheckBox>(&dialog, "chkDesc")->setChecked(false);
  Child<QCheckBox>(&dialog, "chkLogResult")->setChecked(true);
  Child<QCheckBox>(&dialog, "chkEnableLog")->setChecked(false);
  Child<QRadioButton>(&dialog, "chkXML")->setChecked(true);
  Click(&dialog, "cmdOK");
  EXPECT_FALSE(dialog.bCancelled);
  const ViewerConfiguration& c = state_.config;
  EXPECT_EQ(c.server, QStringLiteral("."));
  EXPECT_EQ(c.source, QStringLiteral("Other"));
  EXPECT_EQ(c.display.severity, 1);
  EXPECT_EQ(c.display.description, 0);
  EXPECT_EQ(c.log.resultCode, 1);
  EXPECT_EQ(c.enableLogging, 0);
  EXPECT_EQ(c.logFormat, kLogFormatXml);

  // A new dialog reads the state afresh, which proves that the flags are loaded from the
  // configuration and not merely written to it.
  frmProperties reopened(&state_);
  EXPECT_TRUE(Child<QRadioButton>(&reopened, "chkXML")->isChecked());
  EXPECT_TRUE(Child<QCheckBox>(&reopened, "chkSev")->isChecked());
  EXPECT_FALSE(Child<QCheckBox>(&reopened, "chkEnableLog")->isChecked());
}

TEST_F(Dialogs, PropertiesWithoutASourceAsksAndChangesNothing) {
  // The whole configuration is copied, as the valid server and flag entered below must not be
  // stored either when only the source is missing.
  ViewerConfiguration before = state_.config;
  frmProperties dialog(&state_);
  dialog.show();
  Child<QLineEdit>(&dialog, "txtSource")->clear();
  Child<QLineEdit>(&dialog, "txtServer")->setText(QStringLiteral("PC9"));
  Child<QCheckBox>(&dialog, "chkSev")->setChecked(true);
  auto message = AnswerNextMessage();
  Click(&dialog, "cmdOK");
  ASSERT_TRUE(message->seen);
  EXPECT_EQ(message->text, QStringLiteral("Missing source name"));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(state_.config, before);
  Click(&dialog, "cmdCancel");
  EXPECT_TRUE(dialog.bCancelled);
  EXPECT_EQ(state_.config, before);
}

TEST_F(Dialogs, PropertiesRefusesNamesThatWouldSplitTheMonitorsNameAndBoundsWhatItTakes) {
  struct Case {
    const char* server;
    const char* source;
    const char* refused;  // the separator the message names
  };
  // Each case has one separator in one name. A comma is refused in both names, since all that
  // follows it would be read as options: "Demo,0,/some/folder" would bind "Demo" with options of
  // its own. A slash is refused in the server only.
  const Case cases[] = {{".", "Demo,0,/some/folder", ","}, {"PC1/x", "App", "/"}, {"PC,1", "App", ","}};
  ViewerConfiguration before = state_.config;
  for (const Case& c : cases) {
    frmProperties dialog(&state_);
    dialog.show();
    Child<QLineEdit>(&dialog, "txtServer")->setText(QString::fromUtf8(c.server));
    Child<QLineEdit>(&dialog, "txtSource")->setText(QString::fromUtf8(c.source));
    auto message = AnswerNextMessage();
    Click(&dialog, "cmdOK");
    ASSERT_TRUE(message->seen) << c.source;
    EXPECT_TRUE(message->text.contains(QStringLiteral("may not hold \"%1\"").arg(QString::fromUtf8(c.refused))))
        << message->text.toStdString();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(state_.config, before);
  }
  // A source in another folder of the same server is still a source: only the server's "/" splits.
  frmProperties nested(&state_);
  Child<QLineEdit>(&nested, "txtSource")->setText(QStringLiteral("Group/App"));
  Click(&nested, "cmdOK");
  EXPECT_EQ(state_.config.source, QStringLiteral("Group/App"));

  frmProperties huge(&state_);
  auto* source = Child<QLineEdit>(&huge, "txtSource");
  // The boxes cut what is set to their maximum length instead of refusing it: 256 characters for a
  // name, the limit ConnectionNameProblem applies as well, and 4096 for the folder.
  source->setText(QString(900000, QLatin1Char('x')));
  EXPECT_EQ(source->text().size(), 256);
  frmOptions options(&state_);
  auto* folder = Child<QLineEdit>(&options, "txtLogFileFolder");
  folder->setText(QString(900000, QLatin1Char('x')));
  EXPECT_EQ(folder->text().size(), 4096);
}

TEST_F(Dialogs, OptionsModesAreMutuallyExclusiveAcrossTheirFrames) {
  frmOptions dialog(&state_);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  auto* realTime = Child<QRadioButton>(&dialog, "bRealTime");
  auto* diskLog = Child<QRadioButton>(&dialog, "bDiskLog");
  auto* diskRead = Child<QRadioButton>(&dialog, "bDiskRead");
  // Qt makes radio buttons exclusive only among children of one parent, so buttons in separate
  // frames need the dialog to clear the others. The order starts with a button that is not yet
  // checked, and ends on diskLog, the mode OK must then store.
  for (QRadioButton* pressed : {diskLog, realTime, diskRead, diskLog}) {
    // On its indicator: a radio button takes clicks on its indicator and caption only, not its whole width.
    QTest::mouseClick(pressed, Qt::LeftButton, {}, QPoint(6, pressed->height() / 2));
    for (QRadioButton* mode : {realTime, diskLog, diskRead}) {
      EXPECT_EQ(mode->isChecked(), mode == pressed) << pressed->objectName().toStdString() << " pressed";
    }
  }
  Click(&dialog, "cmdOK");
  EXPECT_EQ(state_.mode, RunMode::DiskLog);
}

TEST_F(Dialogs, PropertiesRefuseANameAConfigurationFileCannotHold) {
  ViewerConfiguration before = state_.config;
  frmProperties dialog(&state_);
  dialog.show();
  // The same dialog serves both rounds. Both boxes are set to good names first and then one is
  // spoiled, so the quote left by the first round cannot cause the second refusal.
  for (const char* box : {"txtServer", "txtSource"}) {
    Child<QLineEdit>(&dialog, "txtServer")->setText(QStringLiteral("PC9"));
    Child<QLineEdit>(&dialog, "txtSource")->setText(QStringLiteral("App"));
    Child<QLineEdit>(&dialog, box)->setText(QStringLiteral("say \"hi\""));
    auto message = AnswerNextMessage();
    Click(&dialog, "cmdOK");
    ASSERT_TRUE(message->seen) << box;
    EXPECT_TRUE(message->text.contains(QStringLiteral("cannot hold a double quote"))) << message->text.toStdString();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(state_.config, before);
  }
  Click(&dialog, "cmdCancel");
}

TEST_F(Dialogs, AboutShowsTheVersionAndSaysWhenNoSystemInformationToolExists) {
  frmAbout about;
  about.show();
  EXPECT_EQ(Child<QLabel>(&about, "lblTitle")->text(), QStringLiteral("LoupeView"));
  EXPECT_EQ(Child<QLabel>(&about, "lblVersion")->text(),
            QStringLiteral("Version %1.%2.%3").arg(KEL_VIEW_VERSION_MAJOR).arg(KEL_VIEW_VERSION_MINOR).arg(KEL_VIEW_VERSION_PATCH));
  QByteArray path = qgetenv("PATH");
  // With PATH reduced to a folder of the test's own, no system information tool can be found
  // there, whatever the machine has installed.
  qputenv("PATH", WorldPath(QStringLiteral("tmp")).toUtf8());
  auto message = AnswerNextMessage();
  Click(&about, "cmdSysInfo");
  // Restored before the first ASSERT, which would leave the test on failure and hand the reduced
  // PATH to those that follow in this process.
  qputenv("PATH", path);
  ASSERT_TRUE(message->seen);
  EXPECT_EQ(message->text, QStringLiteral("System Information Is Unavailable At This Time"));
  Click(&about, "cmdOK");
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace kel::view
