/*
 * Feeds argument lists straight to ParseTailOptions, without a server or a source running. One
 * test reads back the parsed fields, one follows folders through to the string of ConnectSource,
 * and one holds a table of command lines that must be refused with a reason.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tools/loupe-tail/TailOptions.h"

namespace kel::tools {
namespace {

// ParseTailOptions writes its reason through the pointer without testing it, so a caller that
// passes none gets a string to discard.
std::optional<TailOptions> Parse(std::vector<std::string> args, std::string* why = nullptr) {
  std::string ignored;
  return ParseTailOptions(args, why ? why : &ignored);
}

TEST(TailOptions, ReadsTheTargetAndTheOutputChoices) {
  auto o = Parse({"App"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->server, u".");
  EXPECT_EQ(o->source, u"App");
  EXPECT_EQ(o->format, OutputFormat::Text);
  EXPECT_EQ(o->inProcess, 1);

  o = Parse({"--json", "--filter", "Sev=1,2;Cat=7", "--count", "5", "--timeout", "250", "host/App"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->server, u"host");
  EXPECT_EQ(o->source, u"App");
  EXPECT_EQ(o->format, OutputFormat::Json);
  EXPECT_EQ(o->filter, u"Sev=1,2;Cat=7");
  EXPECT_EQ(o->count, 5u);
  EXPECT_EQ(o->timeoutMs, 250u);

  // The source may stand before the options. Its leading slash leaves the server empty, which
  // reads as ".", and only the first colon of "7:a:b" splits.
  o = Parse({"/App", "--csv", "--in-process", "0", "--send", "7:a:b"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->server, u".");
  EXPECT_EQ(o->format, OutputFormat::Csv);
  EXPECT_EQ(o->inProcess, 0);
  EXPECT_EQ(o->sendCommand, 7);
  EXPECT_EQ(o->sendText, u"a:b");
  EXPECT_EQ(o->color, cli::ColorMode::Auto);

  o = Parse({"--color", "never", "App"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->color, cli::ColorMode::Never);
}

TEST(TailOptions, RecordAndPlayBecomeMonitorOptions) {
  // The trailing slash must be gone from the connect string.
  auto o = Parse({"--record", "/tmp/rec/", "App"});
  ASSERT_TRUE(o);
  EXPECT_EQ(ConnectSource(*o), u"App,0,/tmp/rec");
  o = Parse({"--play", "/tmp/rec,3", "App"});
  ASSERT_TRUE(o);
  EXPECT_EQ(ConnectSource(*o), u"App,1,/tmp/rec,3");
  o = Parse({"--record", "rec", "App"});
  ASSERT_TRUE(o);
  // Built from the current directory, so the test holds wherever it is run.
  EXPECT_EQ(ConnectSource(*o), u"App,0," + (std::filesystem::current_path() / "rec").u16string());
}

TEST(TailOptions, RefusesWhatCannotRun) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--json"},
      {"A", "B"},
      {"host/"},
      {"App,0,/tmp"},              // options come only from --record and --play
      {"--count", "0", "App"},
      {"--count", "x", "App"},
      {"--timeout", "-5", "App"},
      {"--play", "/tmp/rec", "App"},
      {"--play", "/tmp/rec,x", "App"},
      {"--record", "/tmp/a,b", "App"},
      {"--record", "/tmp/a", "--play", "/tmp/b,0", "App"},
      {"--retry", "--play", "/tmp/b,0", "App"},    // only a live stream comes back
      {"--send", "ping", "App"},
      {"--frobnicate", "App"},
      {"--filter"},
      {"--json", "--csv", "App"},  // one output form only
      {"--color", "sometimes", "App"},
      {"--overwrite", "App"},                      // only a recording overwrites
      {"--since", "soon", "App"},
      {"--since", "today", "--until", "yesterday", "App"},
      {"-i", "App"},                               // -i goes with --grep
      {"--grep", "(unclosed", "App"},              // an expression that does not compile
  };
  // A new row needs no more than its arguments: each must fail and leave a reason. The label
  // guards args[0], because the first row is empty.
  for (const auto& args : bad) {
    std::string why;
    EXPECT_FALSE(Parse(args, &why)) << (args.empty() ? "(nothing)" : args[0]);
    EXPECT_FALSE(why.empty());
  }
}

}  // namespace
}  // namespace kel::tools
