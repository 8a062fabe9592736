// Configuration files, the command line and the settings store.
#include "LoupeView/ConfigurationFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QDir>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>

#include "LoupeView/CommandLine.h"
#include "LoupeView/ViewerSettings.h"
#include "LoupeView/ViewerState.h"
#include "LoupeView/ViewerTestSupport.h"

namespace kel::view {
namespace {

// Starts from the defaults and moves off them in the connection, the display flags, the log flags
// and the log settings. The source holds a comma and a two-byte UTF-8 letter, so a round trip
// shows that a comma between quotes does not end the field and that lengths in bytes and in
// characters are not mixed up.
ViewerConfiguration Sample() {
  ViewerConfiguration c;
  ResetData(&c);
  c.server = QStringLiteral("PC1");
  c.source = QString::fromUtf8("App, the \xc3\xa4 one");
  c.display.code32 = 1;
  c.display.parameter[4] = 1;
  c.log.iid = 1;
  c.log.parameter[0] = 0;
  c.leading = -7;
  c.logFormat = kLogFormatXml;
  return c;
}

class ConfigurationFiles : public testing::ViewerTest {
 protected:
  // Writes raw bytes past WriteConfiguration, which is how a test gets a garbled file onto the
  // disk. ASSERT_TRUE returns from this helper only, not from the test that calls it.
  void WriteText(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
};

TEST_F(ConfigurationFiles, WhatIsWrittenReadsBackTheSame) {
  QString path = WorldPath(QStringLiteral("viewer.007"));
  ASSERT_FALSE(WriteConfiguration(path, Sample()));
  ViewerConfiguration read;
  ASSERT_FALSE(ReadConfiguration(path, &read));
  EXPECT_EQ(read, Sample());
  // A round trip alone would also pass with a changed layout, so the bytes are checked as well:
  // the leading number and both names make up the first line, and the log format is the last field
  // before the closing CR LF.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray bytes = file.readAll();
  EXPECT_TRUE(bytes.startsWith("-7,\"PC1\",\"App, the \xc3\xa4 one\"\r\n"));
  EXPECT_TRUE(bytes.endsWith(",\"XML\"\r\n"));
}

// Nothing is escaped, so a quote in a string field would make a file that reads back otherwise or not at all.
TEST_F(ConfigurationFiles, AStringHoldingAQuoteIsRefusedAndNothingWritten) {
  QString path = WorldPath(QStringLiteral("quoted.007"));
  // Member pointers put the quote into one string field at a time while the other two stay
  // storable. The path is shared by the rounds, so a file left by any of them would fail the check
  // at the end.
  for (QString ViewerConfiguration::*field : {&ViewerConfiguration::server, &ViewerConfiguration::source,
                                              &ViewerConfiguration::logFormat}) {
    ViewerConfiguration config = Sample();
    config.*field = QStringLiteral("a\"b");
    std::optional<QString> wrong = WriteConfiguration(path, config);
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(wrong->contains(QStringLiteral("cannot hold a double quote"))) << wrong->toStdString();
    EXPECT_FALSE(QFile::exists(path));
  }
}

TEST_F(ConfigurationFiles, EitherSeparatorIsAcceptedBetweenAnyFields) {
  QString text = ConfigurationText(Sample());
  QString oneLine = text;
  // The CR LF that ends the file becomes a comma too; chop(1) takes it off again, as it would
  // otherwise follow the last field.
  oneLine.replace(QStringLiteral("\r\n"), QStringLiteral(","));
  oneLine.chop(1);
  QString fieldPerLine = text;
  fieldPerLine.replace(QStringLiteral("\",\""), QStringLiteral("\"\r\n\""));
  // Breaks the line after each number: -7,"PC1" becomes -7, LF, "PC1". The pattern knows nothing
  // of quotes and would also split a string with a digit before a comma; the sample's source has a
  // letter there, "App, the".
  fieldPerLine.replace(QRegularExpression(QStringLiteral("(\\d),")), QStringLiteral("\\1\n"));
  for (const QString& variant : {oneLine + QStringLiteral("\r\n"), oneLine, fieldPerLine}) {
    ViewerConfiguration read;
    ASSERT_FALSE(ParseConfiguration(variant, &read)) << variant.toStdString();
    EXPECT_EQ(read, Sample()) << variant.toStdString();
  }
}

TEST_F(ConfigurationFiles, MissingShortOrGarbledFilesChangeNothingAndSayWhatIsWrong) {
  QString full = ConfigurationText(Sample());
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* says;
  };
  // Each file differs from a good one in a single way where it can, so the message can be tied to
  // its cause. short.007 is cut just before "XML" and leaves 36 fields; 40000 is a number, but
  // above the 16-bit limit of 32767; longer.007 adds a 38th field after the final line end.
  const Case cases[] = {
      {"short.007", full.left(full.indexOf(QStringLiteral("\"XML\""))).toUtf8(), "36 of its 37"},
      {"letters.007", full.toUtf8().replace("-7,", "seven,"), "field 1"},
      {"overflow.007", full.toUtf8().replace("-7,", "40000,"), "16-bit"},
      {"unclosed.007", QByteArray("1,\"PC1,\"App\r\n"), "field"},
      {"longer.007", full.toUtf8() + "1\r\n", "more than 37"},
      {"empty.007", QByteArray(), "0 of its 37"},
      // Read, it could not be written back.
      {"quote.007", full.toUtf8().replace("\"PC1\"", "PC\"1"), "field 2: a double quote"},
  };
  for (const Case& c : cases) {
    QString path = WorldPath(QString::fromUtf8(c.name));
    WriteText(path, c.bytes);
    ViewerConfiguration config;
    ResetData(&config);
    std::optional<QString> wrong = ReadConfiguration(path, &config);
    ASSERT_TRUE(wrong) << c.name;
    EXPECT_TRUE(wrong->contains(path)) << wrong->toStdString();
    EXPECT_TRUE(wrong->contains(QString::fromUtf8(c.says))) << wrong->toStdString();
    // The configuration held the defaults before the read, so equality with fresh defaults proves
    // that fields parsed before the error were not stored.
    ViewerConfiguration defaults;
    ResetData(&defaults);
    EXPECT_EQ(config, defaults) << c.name;
  }
  ViewerConfiguration config;
  std::optional<QString> missing = ReadConfiguration(WorldPath(QStringLiteral("absent.007")), &config);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->contains(QStringLiteral("absent.007")));
}

// The written filter alternates description and pattern, parted by "|". Qt takes the pattern from
// the parentheses in the description, so only the descriptions remain, joined by ";;".
TEST(ConfigurationFilter, OffersTheFilterAsWritten) {
  EXPECT_EQ(QtFilterOf(kConfigurationFilter), QStringLiteral("Trellis Configuration Files (*.007);;All Files (*.*)"));
}

TEST(CommandLine, ExactlyTwoArgumentsNameTheSourceAndStart) {
  struct Case {
    QStringList arguments;
    StartRequest request;
  };
  // What counts is the words after splitting at white space, not the arguments as passed: ". App"
  // is one argument but two words, and the empty argument adds none. Fewer than two words give
  // DoNotStart, more than two Unchanged.
  const Case cases[] = {
      {{}, StartRequest::DoNotStart},
      {{"App"}, StartRequest::DoNotStart},
      {{".", "App"}, StartRequest::Start},
      {{". App"}, StartRequest::Start},
      {{"\t.", "", "App  "}, StartRequest::Start},
      {{".", "App", "extra"}, StartRequest::Unchanged},
      {{".", "App", "two", "more"}, StartRequest::Unchanged},
  };
  for (const Case& c : cases) {
    ViewerConfiguration config;
    // A mark set beforehand: it must survive when nothing is started, while a start has to return
    // it to its default along with all fields but the two names.
    config.display.severity = 1;
    EXPECT_EQ(GetCommandLine(c.arguments, &config), c.request) << c.arguments.join('|').toStdString();
    if (c.request == StartRequest::Start) {
      ViewerConfiguration expected;
      ResetData(&expected);
      expected.server = QStringLiteral(".");
      expected.source = QStringLiteral("App");
      EXPECT_EQ(config, expected);
    } else {
      EXPECT_EQ(config.display.severity, 1) << "nothing is reset";
    }
  }
  EXPECT_EQ(SplitArguments({"a", "b", "c", "d"}, 2), (QStringList{"a", "b"}));
}

class Settings : public testing::ViewerTest {
 protected:
  // Stores plain text under the key, so values the typed writers would not produce can be tried.
  // The local QSettings writes its pending changes to the file when it is destroyed on return.
  void Store(const QString& key, const QString& value) {
    QSettings settings(SettingsFilePath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Settings/") + key, value);
  }
};

TEST_F(Settings, LiveInTheConfigFolderAndDefaultWhenAbsent) {
  EXPECT_EQ(SettingsFilePath(), qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/LoupeView/LoupeView.conf"));
  EXPECT_EQ(ReadWindowPlacement(), (WindowPlacement{1000, 1000, 6500, 6500}));
  EXPECT_EQ(ReadLogFileFolder(), QString());
  EXPECT_EQ(ReadDisplayCnt(), 750);
  EXPECT_TRUE(ReadRecentFiles().isEmpty());

  WriteWindowPlacement({1500, 300.5, 9000, 7200});
  WriteLogFileFolder(QStringLiteral("/var/tmp/logs"));
  WriteDisplayCnt(32767);
  WriteRecentFiles({"/a.007", "/b.007"});
  EXPECT_EQ(ReadWindowPlacement(), (WindowPlacement{1500, 300.5, 9000, 7200}));
  EXPECT_EQ(ReadLogFileFolder(), QStringLiteral("/var/tmp/logs"));
  EXPECT_EQ(ReadDisplayCnt(), 32767);
  EXPECT_EQ(ReadRecentFiles(), (QStringList{"/a.007", "/b.007"}));
  // Reading back through the same functions would not notice a renamed key, so the group and key
  // names are looked up in the file's text.
  QFile file(SettingsFilePath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray text = file.readAll();
  EXPECT_TRUE(text.contains("[Settings]"));
  EXPECT_TRUE(text.contains("MainLeft=1500"));
  EXPECT_TRUE(text.contains("DisplayCnt=32767"));
}

TEST_F(Settings, ValuesThatDoNotConvertFallBackToTheirDefaults) {
  struct Case {
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"MainLeft", "left"}, {"MainTop", "1e30"},    {"MainWidth", "-5"},  {"MainHeight", "12x"},
      {"DisplayCnt", "1"},  {"DisplayCnt", "40000"}, {"DisplayCnt", "ab"}, {"DisplayCnt", "-3"},
  };
  // Nothing is removed between the cases, so the bad values pile up and each round checks the
  // placement and the count with all those stored so far.
  for (const Case& c : cases) {
    Store(QString::fromUtf8(c.key), QString::fromUtf8(c.value));
    EXPECT_EQ(ReadWindowPlacement(), (WindowPlacement{1000, 1000, 6500, 6500})) << c.key << "=" << c.value;
    EXPECT_EQ(ReadDisplayCnt(), 750) << c.key << "=" << c.value;
  }
  // The smallest count accepted, with spaces around it that must not stop the conversion.
  Store(QStringLiteral("DisplayCnt"), QStringLiteral(" 2 "));
  EXPECT_EQ(ReadDisplayCnt(), 2);
}

TEST_F(Settings, AWindowOffEveryScreenOpensOnOne) {
  QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  WindowPlacement onScreen{1500, 1500, 6000, 4500};
  // Placements are stored at 15 units to a pixel: 1500 / 15 = 100 for the position, 6000 / 15 =
  // 400 and 4500 / 15 = 300 for the size.
  EXPECT_EQ(VisiblePlacement(onScreen), QRect(100, 100, 400, 300));
  for (WindowPlacement off : {WindowPlacement{-90000, 1000, 6500, 6500}, WindowPlacement{1000, 900000, 6500, 6500}}) {
    QRect placed = VisiblePlacement(off);
    EXPECT_TRUE(screen.intersects(placed)) << placed.x() << "," << placed.y();
    EXPECT_EQ(placed, PixelsOf(WindowPlacement{}));
  }
  // This window runs from pixel -6000 to 54000 and so overlaps the screen, yet its top left corner
  // is far outside; overlap alone is not enough, the corner must be on the screen too.
  EXPECT_TRUE(screen.contains(VisiblePlacement({-90000, 0, 900000, 900000}).topLeft()));
}

TEST(LogFolder, AnEmptyFolderMeansTheUsersStateFolder) {
  // The variable belongs to the whole process. It is removed before the last check, which needs it
  // absent to reach the fallback under the home folder.
  qputenv("XDG_STATE_HOME", "/state/home");
  EXPECT_EQ(EffectiveLogFolder(QString()), QStringLiteral("/state/home/LoupeView"));
  EXPECT_EQ(EffectiveLogFolder(QStringLiteral("/var/log/mine/")), QStringLiteral("/var/log/mine"));
  qunsetenv("XDG_STATE_HOME");
  EXPECT_EQ(EffectiveLogFolder(QString()), QDir::homePath() + QStringLiteral("/.local/state/LoupeView"));
}

}  // namespace
}  // namespace kel::view
