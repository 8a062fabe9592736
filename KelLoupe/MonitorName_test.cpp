/*
 * Runs name parsing, options reading and record file naming on plain strings, without a monitor or
 * a log file. Two tables drive the parameterised tests, one row per input with the exact fields
 * expected back. A null options pointer in a row means absent options, which are kept apart from
 * an empty text. The plain tests then cover what the tables leave out: the local server's name,
 * refused playback options and the cycle of file numbers.
 */
#include "KelLoupe/MonitorName.h"

#include <gtest/gtest.h>

#include "platform/com/HResult.h"
#include "platform/win/Text.h"

namespace {

using kel::loupe::MonitorMode;

struct NameCase {
  const char16_t* displayName;
  const char16_t* server;
  const char16_t* source;
  const char16_t* options;  // null: none
};

class MonitorNameParse : public ::testing::TestWithParam<NameCase> {};

TEST_P(MonitorNameParse, SplitsServerSourceAndOptions) {
  const NameCase& c = GetParam();
  kel::loupe::MonitorName n = kel::loupe::ParseMonitorName(c.displayName);
  EXPECT_EQ(n.server, c.server);
  EXPECT_EQ(n.source, c.source);
  EXPECT_EQ(n.options.has_value(), c.options != nullptr);
  // Both sides must be present before they are compared: an EXPECT failure does not end the test,
  // and reading an empty optional is undefined.
  if (c.options && n.options) {
    EXPECT_EQ(*n.options, c.options);
  }
}

// A '/' wins over an earlier '\', so host\App/x splits into host\App and x. Only the first comma
// splits, so "0,/var/log" comes back whole, and a comma with nothing after it gives present but
// empty options.
INSTANTIATE_TEST_SUITE_P(Cases, MonitorNameParse,
                         ::testing::Values(NameCase{u"KelLoupeDll://host/App", u"host", u"App", nullptr},
                                           NameCase{u"KelLoupeDll:App", u".", u"App", nullptr},
                                           NameCase{u"KelLoupeDll://App", u".", u"App", nullptr},
                                           NameCase{u"KelLoupeDll:///App", u".", u"App", nullptr},
                                           NameCase{u"KelLoupeDll://./App", u".", u"App", nullptr},
                                           NameCase{u"KelLoupeDll:\\\\host\\App", u"host", u"App", nullptr},
                                           NameCase{u"KelLoupeDll://host/App,0,/var/log", u"host", u"App", u"0,/var/log"},
                                           NameCase{u"KelLoupeDll://host\\App/x", u"host\\App", u"x", nullptr},
                                           NameCase{u"KelLoupe://host/App,", u"host", u"App", u""}));

struct OptionsCase {
  const char16_t* options;  // null: none
  MonitorMode mode;
  const char16_t* logPath;
  const char16_t* suffix;
};

class MonitorOptionsRead : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(MonitorOptionsRead, SelectsModeAndLogPath) {
  const OptionsCase& c = GetParam();
  std::optional<std::u16string> options;
  if (c.options) options = c.options;
  kel::loupe::MonitorOptions o;
  ASSERT_EQ(kel::loupe::ReadMonitorOptions(u"host", u"App", options, &o), S_OK);
  EXPECT_EQ(o.mode, c.mode);
  EXPECT_EQ(o.logPath, c.logPath);
  EXPECT_EQ(o.playbackSuffix, c.suffix);
}

// The playback number follows the last comma, so "1,/var/a,b/logs,3" keeps the folder
// /var/a,b/logs. An unknown mode or a text without a comma stays Live, yet its log path still gets
// host_App_ with no folder in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorOptionsRead,
    ::testing::Values(OptionsCase{nullptr, MonitorMode::Live, u"", u""},
                      OptionsCase{u"0,/var/logs", MonitorMode::Record, u"/var/logs/host_App_", u""},
                      OptionsCase{u"0,/var/logs/", MonitorMode::Record, u"/var/logs/host_App_", u""},
                      OptionsCase{u"1,/var/logs,3", MonitorMode::Playback, u"/var/logs/host_App_3", u"3"},
                      OptionsCase{u"1,/var/a,b/logs,3", MonitorMode::Playback, u"/var/a,b/logs/host_App_3", u"3"},
                      OptionsCase{u"x,/var/logs", MonitorMode::Record, u"/var/logs/host_App_", u""},
                      OptionsCase{u"2,/var/logs", MonitorMode::Live, u"host_App_", u""},
                      OptionsCase{u"nocomma", MonitorMode::Live, u"host_App_", u""}));

// A server of "." used as it stands would give ._App_, and POSIX listings hide names that begin
// with a dot. Dots inside a name do no harm, so pc.lan is kept.
TEST(MonitorOptionsRead, TheLocalServerIsWrittenLocalSoRecordingsAreNotHidden) {
  for (const char16_t* options : {u"0,/var/logs", u"1,/var/logs,3"}) {
    kel::loupe::MonitorOptions local, named;
    ASSERT_EQ(kel::loupe::ReadMonitorOptions(u".", u"App", std::u16string(options), &local), S_OK);
    ASSERT_EQ(kel::loupe::ReadMonitorOptions(u"pc.lan", u"App", std::u16string(options), &named), S_OK);
    EXPECT_TRUE(local.logPath.starts_with(u"/var/logs/local_App_"));
    EXPECT_TRUE(named.logPath.starts_with(u"/var/logs/pc.lan_App_"));
  }
}

TEST(MonitorOptionsRead, RefusesPlaybackWithoutAFileNumber) {
  kel::loupe::MonitorOptions o;
  EXPECT_EQ(kel::loupe::ReadMonitorOptions(u"host", u"App", std::u16string(u"1,/var/logs"), &o), E_INVALIDARG);
}

TEST(RecordFiles, NumbersRunFromZeroToTwentyOneAndWrap) {
  std::vector<int> seen;
  int n = 0;
  for (int i = 0; i < 9; ++i) {
    seen.push_back(n);
    n = kel::loupe::NextRecordFileNumber(n);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 0}));
  // What follows the last '_' is replaced, not extended: host_App_0 with 21 becomes host_App_21. A
  // path that ends in '_' simply gains the number.
  EXPECT_EQ(kel::loupe::RecordFileName(u"/var/logs/host_App_0", 21), u"/var/logs/host_App_21");
  EXPECT_EQ(kel::loupe::RecordFileName(u"/var/logs/host_App_", 0), u"/var/logs/host_App_0");
}

}  // namespace
