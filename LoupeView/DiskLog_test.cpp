/*
 * Checks the disk log on two levels. The CsvLog tests compare the strings the text functions
 * return; the DiskLogFile tests open, write and close real logs in the fixture's folder and
 * compare the bytes. Open, Write and Close return the text of a failure, so ASSERT_FALSE on them
 * means success. The expected lines rest on what Record fills in: 07/03/2026 09:05:07, severity 2,
 * category 7, code 12.
 */
#include "LoupeView/DiskLog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDomDocument>
#include <QFile>

#include "LoupeView/ViewerTestSupport.h"

namespace kel::view {
namespace {

using testing::Record;

// The log flags are cleared after ResetData, so a test's lines hold the six leading columns and
// only those it selects itself.
ViewerConfiguration Config(const QString& server = QStringLiteral("."), const QString& source = QStringLiteral("App")) {
  ViewerConfiguration c;
  ResetData(&c);
  c.log = LogFlags{};
  c.server = server;
  c.source = source;
  return c;
}

// Month, day, hour, minute and second are all below ten, so a name that lost its zero padding
// would not match.
const QDateTime kStart(QDate(2026, 7, 3), QTime(9, 5, 7));

TEST(CsvLog, HeaderHoldsTheSixFixedColumnsThenTheSelectedOnesInOrder) {
  ViewerConfiguration c;
  EXPECT_EQ(CsvHeader(c), QStringLiteral("Server,Source,Time,Severity,Category,Code"));
  LogFlags& f = c.log;
  // Set in another order than the table's, so the header below shows that the table decides the
  // order. The array counts from 0: parameter[1] is the column Parameter2.
  f.resultCode = f.description = f.clsid = f.parameter[1] = f.parameterCount = 1;
  EXPECT_EQ(CsvHeader(c), QStringLiteral("Server,Source,Time,Severity,Category,Code,CLSID,Description,ResultCode,"
                                         "ParameterCount,Parameter2"));
}

TEST(CsvLog, LinesQuoteOnlyDescriptionAndFileNameAndEscapeNothing) {
  ViewerConfiguration c = Config(QStringLiteral("PC1"));
  LogRecord r = Record(QStringLiteral("Disk, almost \"full\""));
  r.functionName = QStringLiteral("Step,Two");
  r.fileName = QStringLiteral("disk.cpp");
  // The same 32 bits read as signed are -1073451008, the decimal the line must hold; the log does
  // not use the list's hexadecimal.
  r.code32 = static_cast<qint32>(0xC0047000u);
  r.resultCode = -2147024894;
  r.lineNumber = 42;
  c.log.description = c.log.functionName = c.log.fileName = c.log.code32 = c.log.resultCode = c.log.lineNumber = 1;
  // The inner quotes are not doubled and the comma in Step,Two stands bare. Code32 comes before
  // the description here because of the table's order, not that of the assignments above.
  EXPECT_EQ(CsvLine(c, r), QStringLiteral("PC1,App,07/03/2026 09:05:07,2,7,12,-1073451008,\"Disk, almost \"full\"\","
                                          "\"disk.cpp\",Step,Two,42,-2147024894"));
}

TEST(CsvLog, ParameterColumnsAreAlwaysWrittenAndFilledOnlyWhenTheItemHasThem) {
  ViewerConfiguration c = Config();
  c.log.parameter[0] = c.log.parameter[1] = 1;
  struct Case {
    QStringList parameters;
    const char* tail;
  };
  // Two columns are selected, so each tail has two commas however many parameters the item has.
  // The third parameter of the last case is dropped because its column is not selected.
  const Case cases[] = {
      {{}, ",,"},
      {{QStringLiteral("one")}, ",one,"},
      {{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}, ",one,two"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(CsvLine(c, Record(QStringLiteral("x"), k.parameters)),
              QStringLiteral(".,App,07/03/2026 09:05:07,2,7,12") + QString::fromUtf8(k.tail));
  }
}

TEST(CsvLog, FileNameLeavesOutTheLocalServerAndStaysInsideItsFolder) {
  EXPECT_EQ(DiskLogBaseName(QStringLiteral("PC1"), QStringLiteral("App"), kStart), QStringLiteral("PC1_App_07032026_090507"));
  EXPECT_EQ(DiskLogBaseName(QStringLiteral("."), QStringLiteral("App"), kStart), QStringLiteral("App_07032026_090507"));
  EXPECT_EQ(DiskLogBaseName(QString(), QStringLiteral("App"), kStart), QStringLiteral("App_07032026_090507"));
  // Only the slash is replaced: "../x" becomes ".._x", whose dots no longer name a parent folder.
  EXPECT_EQ(DiskLogBaseName(QStringLiteral("a/b"), QStringLiteral("../x"), QDateTime(QDate(2026, 12, 25), QTime(23, 59, 30))),
            QStringLiteral("a_b_.._x_12252026_235930"));
  // Unpadded, these three gave one name; and 1 November and 11 January did too.
  QStringList names;
  // Without padding the first three times would all read 11115 (1-11-15, 11-1-15, 11-11-5) and the
  // last two dates 1112026.
  for (const QDateTime& start : {QDateTime(QDate(2026, 7, 3), QTime(1, 11, 15)), QDateTime(QDate(2026, 7, 3), QTime(11, 1, 15)),
                                 QDateTime(QDate(2026, 7, 3), QTime(11, 11, 5)), QDateTime(QDate(2026, 11, 1), QTime(9, 5, 7)),
                                 QDateTime(QDate(2026, 1, 11), QTime(9, 5, 7))}) {
    names.append(DiskLogBaseName(QStringLiteral("."), QStringLiteral("App"), start));
  }
  EXPECT_EQ(names, (QStringList{"App_07032026_011115", "App_07032026_110115", "App_07032026_111105",
                                "App_11012026_090507", "App_01112026_090507"}));
}

class DiskLogFile : public testing::ViewerTest {};

TEST_F(DiskLogFile, CsvLinesReachTheFileAsTheyAreWritten) {
  QString folder = WorldPath(QStringLiteral("logs"));
  // Open does not create the folder; the next test relies on a missing one making it fail.
  QDir().mkpath(folder);
  DiskLog log;
  ViewerConfiguration c = Config();
  c.log.description = 1;
  ASSERT_FALSE(log.Open(c, folder, kStart));
  EXPECT_EQ(log.Path(), folder + QStringLiteral("/App_07032026_090507.txt"));
  ASSERT_FALSE(log.Write(Record(QStringLiteral("first"))));
  // A second handle on the same path while the log is still open: it sees only what has really
  // left the log, not what a buffer would still hold until Close.
  QFile file(log.Path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("Server,Source,Time,Severity,Category,Code,Description\r\n"
                                       ".,App,07/03/2026 09:05:07,2,7,12,\"first\"\r\n"));
  ASSERT_FALSE(log.Write(Record(QString::fromUtf8("zweite \xc3\xa4"))));
  // The first readAll left this handle at the end of the file, so this one returns just the line
  // added since. Comparing bytes also pins the UTF-8 encoding.
  EXPECT_EQ(file.readAll(), QByteArray(".,App,07/03/2026 09:05:07,2,7,12,\"zweite \xc3\xa4\"\r\n"));
  EXPECT_FALSE(log.Close());
  EXPECT_FALSE(log.IsOpen());
}

TEST_F(DiskLogFile, AMissingFolderFailsTheOpenForEitherFormat) {
  for (const QString& format : {kLogFormatCsv, kLogFormatXml}) {
    DiskLog log;
    ViewerConfiguration c = Config();
    c.logFormat = format;
    std::optional<QString> failure = log.Open(c, WorldPath(QStringLiteral("missing")), kStart);
    ASSERT_TRUE(failure) << format.toStdString();
    // The text must name the path, so that the user can tell which folder is missing.
    EXPECT_TRUE(failure->contains(QStringLiteral("missing")));
    EXPECT_FALSE(log.IsOpen());
  }
}

TEST_F(DiskLogFile, XmlLogParsesBackToTheSameItems) {
  QString folder = WorldPath(QString());
  DiskLog log;
  ViewerConfiguration c = Config(QStringLiteral("PC1"));
  c.logFormat = kLogFormatXml;
  // The first item has two parameters, so Parameter1 gets p1, p2 is not logged, and Parameter3 is
  // selected without a value.
  c.log.description = c.log.code32 = c.log.parameter[0] = c.log.parameter[2] = 1;
  // The first description needs escaping; the second has a control character XML cannot carry next
  // to a letter outside ASCII it can.
  LogRecord items[] = {Record(QStringLiteral("a <b> & \"c\", d"), {QStringLiteral("p1"), QStringLiteral("p2")}),
                       Record(QString::fromUtf8("bell \x07 and \xc3\xa4"))};
  items[1].code32 = -5;
  ASSERT_FALSE(log.Open(c, folder, kStart));
  for (const LogRecord& item : items) ASSERT_FALSE(log.Write(item));
  // Close has to come before the parsing below: it writes the root's end tag, without which the
  // document is not well formed.
  ASSERT_FALSE(log.Close());

  QFile file(log.Path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QDomDocument document;
  ASSERT_TRUE(document.setContent(&file));
  QDomElement root = document.documentElement();
  EXPECT_EQ(root.tagName(), QStringLiteral("LoupeLog"));
  EXPECT_EQ(root.attribute(QStringLiteral("Server")), QStringLiteral("PC1"));
  QDomNodeList elements = root.elementsByTagName(QStringLiteral("Item"));
  ASSERT_EQ(elements.size(), 2);
  // A missing element also gives an empty text here, so the list of names below, not the text,
  // proves that the empty Parameter3 was written.
  auto text = [&](int item, const char* name) {
    return elements.at(item).firstChildElement(QString::fromUtf8(name)).text();
  };
  QStringList names;
  for (QDomElement e = elements.at(0).firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) names.append(e.tagName());
  EXPECT_EQ(names, (QStringList{"Server", "Source", "Time", "Severity", "Category", "Code", "Code32", "Description",
                                "Parameter1", "Parameter3"}));
  EXPECT_EQ(text(0, "Description"), items[0].description);
  EXPECT_EQ(text(0, "Parameter1"), QStringLiteral("p1"));
  EXPECT_EQ(text(0, "Parameter3"), QString());
  EXPECT_EQ(text(0, "Time"), QStringLiteral("07/03/2026 09:05:07"));
  // The three bytes ef bf bd are U+FFFD in UTF-8: the bell is replaced, not dropped.
  EXPECT_EQ(text(1, "Description"), QString::fromUtf8("bell \xef\xbf\xbd and \xc3\xa4"));
  EXPECT_EQ(text(1, "Code32"), QStringLiteral("-5"));
  EXPECT_EQ(text(1, "Server"), QStringLiteral("PC1"));
}

TEST_F(DiskLogFile, XmlItemsReachTheFileAsTheyAreWrittenAndCloseEndsTheDocument) {
  QString folder = WorldPath(QString());
  // The server's text appears both as an attribute and as an element, which escape differently:
  // the line feed is &#xa; in the attribute but CR LF in the element, and the quote is escaped
  // only in the attribute.
  ViewerConfiguration c = Config(QStringLiteral("P\"C&<\n"));
  c.logFormat = kLogFormatXml;
  c.log.description = c.log.parameter[1] = 1;
  // Stops before the end of the start tag, because that differs: ">" once the log is open, "/>"
  // when it closes without items.
  const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<LoupeLog Server=\"P&quot;C&amp;&lt;&#xa;\" Source=\"App\"";
  const QByteArray item =
      " <Item>\r\n  <Server>P\"C&amp;&lt;\r\n</Server>\r\n  <Source>App</Source>\r\n  <Time>07/03/2026 09:05:07</Time>\r\n"
      "  <Severity>2</Severity>\r\n  <Category>7</Category>\r\n  <Code>12</Code>\r\n"
      "  <Description>a &lt;b> &amp;\r\nnext</Description>\r\n  <Parameter2/>\r\n </Item>\r\n";
  DiskLog log;
  ASSERT_FALSE(log.Open(c, folder, kStart));
  QFile file(log.Path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), head + ">\r\n");
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(log.Write(Record(QStringLiteral("a <b> &\nnext"), {QStringLiteral("p1")})));
    // The handle stands after what it read last, so each round must find exactly one whole item,
    // already complete before the next Write or Close.
    EXPECT_EQ(file.readAll(), item) << "item " << i;
  }
  ASSERT_FALSE(log.Close());
  EXPECT_EQ(file.readAll(), QByteArray("</LoupeLog>\r\n"));

  // A run without items leaves an empty root element, not an open one.
  ASSERT_FALSE(log.Open(c, folder, kStart));
  ASSERT_FALSE(log.Close());
  // The first log still holds the plain name, so this run went to one with "_2" and the path must
  // be asked for again. At open it ended in ">"; Close has turned that into "/>".
  QFile empty(log.Path());
  ASSERT_TRUE(empty.open(QIODevice::ReadOnly));
  EXPECT_EQ(empty.readAll(), head + "/>\r\n");
}

}  // namespace
}  // namespace kel::view
