// loupe-tail as a program, watching loupe-source processes through the registered kit.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/com/HResult.h"
#include "platform/testing/ReadAll.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/win/PipeListener.h"

namespace kel::tools {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

using kel::testing::ReadAll;

// A final newline adds no empty last line, and a blank line inside the text stays as an empty
// string: "a\n\nb\n" gives "a", "", "b", and empty text gives no lines at all. The tests rely on
// this when they compare the number of lines with the number of items. A '\r' before the newline
// is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether text holds pattern at some position, '#' standing for any digit (std::regex trips GCC 12's
// warnings under the sanitizers).
bool HasShape(std::string_view text, std::string_view pattern, bool whole = false) {
  // Reads text[pos + i] with no bounds check of its own, so both uses below first make sure that
  // pos + pattern.size() does not pass the end of text.
  auto at = [&](std::size_t pos) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      char c = text[pos + i];
      // True when the character does not fit: under '#' it must be outside '0' to '9', elsewhere
      // it must differ from the pattern. A pattern can therefore not ask for a literal '#'.
      if (pattern[i] == '#' ? !(c >= '0' && c <= '9') : c != pattern[i]) return false;
    }
    return true;
  };
  if (text.size() < pattern.size()) return false;
  // The sizes are compared first, so nothing may stand before or after the pattern, not even a
  // newline: callers split the text into lines or write the line end into the pattern.
  if (whole) return text.size() == pattern.size() && at(0);
  // The last position tried is the one where the pattern ends exactly at the end of text. An empty
  // pattern matches at position 0, even in empty text.
  for (std::size_t pos = 0; pos + pattern.size() <= text.size(); ++pos) {
    if (at(pos)) return true;
  }
  return false;
}

class LoupeTailProgram : public ::testing::Test {
 protected:
  // Runs before each test, so a test that wants a missing or damaged registration has to undo or
  // redirect this itself.
  void SetUp() override { testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"}); }

  // A source fed from the test's lines; it publishes once a reader is there.
  ChildProcess Source(const std::string& name, std::vector<std::string> extra = {}, bool waitForReader = true) {
    std::vector<std::string> args = {name};
    // Lets a test write its lines before it starts the tail: the source holds them until one
    // reader is connected, so the first items are not lost to a slow start.
    if (waitForReader) args.insert(args.end(), {"--wait-readers", "1"});
    args.insert(args.end(), extra.begin(), extra.end());
    // The capture takes the source's name, so a test finds what the source printed in
    // source-<name>.out and its messages in source-<name>.err.
    return ChildProcess::Start(testing::BinDir() / "loupe-source", args, world.Root() / ("source-" + name), true);
  }
  ChildProcess Tail(std::vector<std::string> args, const std::string& capture = "tail") {
    // The tail may start before the source serves its pipe, so it is given up to ten seconds to
    // find it. Tests that expect an immediate failure to connect start loupe-tail directly and
    // leave this option out.
    args.insert(args.begin(), {"--wait-source", "10000"});
    return ChildProcess::Start(testing::BinDir() / "loupe-tail", args, world.Root() / capture);
  }
  // Reads the file as it is at this moment, so it can be polled while the tail still runs; the
  // output is complete only after Wait.
  std::string Out(const std::string& capture = "tail") { return ReadAll(world.Root() / (capture + ".out")); }
  // Records the three items of lines from the source Rec into folder/local_Rec_0, then ends the recorder
  // (capture "record").
  void RecordThree(const fs::path& folder, const std::string& lines) {
    // The folder has to exist beforehand: a recording into a missing folder ends with exit code 3,
    // as a later test shows.
    fs::create_directories(folder);
    auto source = Source("Rec");
    source.WriteStdin(lines);
    auto recorder = Tail({"--record", folder.string(), "Rec"}, "record");
    fs::path file = folder / "local_Rec_0";
    // Each item takes one block of 1024 bytes, so 3072 bytes mean that the third item is in the
    // file and the recorder can be stopped without losing one. The size is compared for equality,
    // so lines must hold exactly three items. A failed ASSERT returns from this helper alone,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(file) && fs::file_size(file) == 3 * 1024; }))
        << Err("record");
    recorder.Terminate();
    EXPECT_EQ(recorder.Wait(), 0);  // SIGTERM, as a service manager stops it: a clean end
  }
  std::string Err(const std::string& capture = "tail") { return ReadAll(world.Root() / (capture + ".err")); }

  // Supplies the root folder for captures and recordings, and the pipe folder, registry and error
  // log that the tests look into or disturb.
  testing::PrivateWorld world;
};

TEST_F(LoupeTailProgram, PrintsOneTextLinePerItemAndStopsAtTheCount) {
  auto source = Source("App");
  // Four items against a count of three: the fourth would show up as an extra line if the tail did
  // not stop in time.
  source.WriteStdin("sev=2 cat=7 code=12 first item\nsev=1 second\nthird\nfourth, not shown\n");
  auto tail = Tail({"--count", "3", "App"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  auto lines = Lines(Out());
  ASSERT_EQ(lines.size(), 3u) << Out();
  // The time differs from run to run, so only its layout is checked, down to the three digits of
  // the milliseconds.
  const std::string time = "####-##-## ##:##:##.###";
  EXPECT_TRUE(HasShape(lines[0], time + " sev=2 cat=7 code=12 loupe-source: first item", true)) << lines[0];
  // A field the input line leaves out is printed as 0: "sev=1 second" has neither cat nor code.
  EXPECT_TRUE(HasShape(lines[1], time + " sev=1 cat=0 code=0 loupe-source: second", true)) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("loupe-source: third")) << lines[2];
}

TEST_F(LoupeTailProgram, JsonGivesEveryPropertyOfTheDemoItems) {
  // With --demo the source makes its items itself, with parameters and a code position that plain
  // input lines do not give, so nothing is written to its stdin.
  auto source = Source("Demo", {"--demo", "1000", "--count", "2"});
  auto tail = Tail({"--json", "--count", "2", "Demo"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  auto lines = Lines(Out());
  ASSERT_EQ(lines.size(), 2u) << Out();
  // The object is checked in pieces because the time varies from run to run. In the first piece
  // code32 is 263144, which is 0x403E8: its low 16 bits, 0x03E8, are the code 1000.
  for (const char* part :
       {"{\"server\":null,\"source\":\"Demo\",\"category\":1,\"severity\":0,\"code\":1000,\"code32\":263144,",
        "\"fileName\":\"DemoWorker.cpp\",\"lineNumber\":100,\"functionName\":\"CDemoWorker::Step\",",
        "\"description\":\"Demo item 0: Order accepted\",",
        "\"parameters\":[{\"name\":\"Seq\",\"value\":0,\"type\":\"VT_I4\"},"
        "{\"name\":\"Host\",\"value\":\"alpha\",\"type\":\"VT_BSTR\"},"
        "{\"name\":\"Load\",\"value\":0,\"type\":\"VT_R8\"},"
        "{\"name\":\"Ok\",\"value\":true,\"type\":\"VT_BOOL\"}]}"}) {
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << "\n" << lines[0];
  }
  // The sign of the UTC offset depends on the time zone of the machine that runs the test, so both
  // are accepted. The date must have five digits before the point and begin with 4, so it passes
  // from 40000 to just under 50000.
  EXPECT_TRUE(HasShape(lines[1], "\"time\":\"####-##-##T##:##:##.###+##:##\",\"date\":4####.") ||
              HasShape(lines[1], "\"time\":\"####-##-##T##:##:##.###-##:##\",\"date\":4####."))
      << lines[1];
  // Seq was 0 in the first item, so 1 shows that the second line is the next item and not the
  // first one again.
  EXPECT_NE(lines[1].find("{\"name\":\"Seq\",\"value\":1,"), std::string::npos);
}

TEST_F(LoupeTailProgram, CsvHasTheViewersHeaderAndColumns) {
  auto source = Source("App");
  source.WriteStdin("sev=3 cat=5 code=9 a, b\n");
  auto tail = Tail({"--csv", "--count", "1", "App"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  std::string out = Out();
  std::string header =
      "Server,Source,Time,Severity,Category,Code,CLSID,Code32,Description,FileName,FunctionName,IID,LineNumber,"
      "ResultCode,ParameterCount,Parameter1,Parameter2,Parameter3,Parameter4,Parameter5\r\n";
  ASSERT_TRUE(out.starts_with(header)) << out;
  // The row is what follows the header to the end of the output, so the whole match below also
  // proves that no second row or header comes after it.
  std::string row = out.substr(header.size());
  const std::string zero = "{00000000-0000-0000-0000-000000000000}";
  // The leading comma is the empty Server column of a local source. The description is quoted, so
  // its comma does not split the column. The three zeros are LineNumber, ResultCode and
  // ParameterCount, and the five commas after them leave Parameter1 to Parameter5 empty.
  EXPECT_TRUE(HasShape(row, ",App,##/##/#### ##:##:##,3,5,9," + zero + ",9,\"a, b\",\"stdin\",loupe-source," + zero +
                                ",0,0,0,,,,,\r\n", true))
      << row;
}

TEST_F(LoupeTailProgram, PassesTheFilterToTheMonitor) {
  auto source = Source("App");
  // Both clauses must hold: a and d fail on severity, c fails on category, and b and e pass. The
  // count of 2 is reached only at e, so items the filter drops are not counted.
  source.WriteStdin("sev=1 a\nsev=2 cat=7 b\nsev=2 cat=1 c\nsev=1 cat=7 d\nsev=2 cat=7 e\n");
  auto tail = Tail({"--filter", "Sev=2;Cat=7", "--count", "2", "App"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  auto lines = Lines(Out());
  ASSERT_EQ(lines.size(), 2u) << Out();
  EXPECT_TRUE(lines[0].ends_with(": b")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": e")) << lines[1];
}

// The additions to the grammar, applied by the monitor; a clause it reads otherwise than it looks is named.
TEST_F(LoupeTailProgram, FiltersByRangesAndExclusionsAndWarnsOfWhatItCannotRead) {
  auto source = Source("App");
  // Sev=2-3 includes both ends: it drops a (1) and d (4) and keeps c (3) and e (2). Item b has
  // severity 2 but falls to Code!=100.
  source.WriteStdin("sev=1 a\nsev=2 code=100 b\nsev=3 code=7 c\nsev=4 d\nsev=2 code=8 e\n");
  auto tail = Tail({"--filter=Sev=2-3;Code!=100;Severity=3", "--count", "2", "App"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  auto lines = Lines(Out());
  ASSERT_EQ(lines.size(), 2u) << Out();
  EXPECT_TRUE(lines[0].ends_with(": c")) << lines[0];
  // Item e has severity 2, so its being shown proves that the unreadable clause Severity=3 was
  // skipped and did not filter.
  EXPECT_TRUE(lines[1].ends_with(": e")) << lines[1];
  EXPECT_EQ(Err(), "loupe-tail: filter: 'Severity=3': unknown key 'Severity' (Sev, Cat or Code, with '=' or '!=' "
                   "and no blanks): the clause is ignored\n");
}

TEST_F(LoupeTailProgram, ASourceThatIsNotRunningIsOneLineAndExitCodeTwo) {
  // Started without --wait-source, so the missing source is reported at once.
  auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail", {"Missing"}, world.Root() / "tail");
  EXPECT_EQ(tail.Wait(), 2);
  std::string err = Err();
  EXPECT_EQ(Lines(err).size(), 1u) << err;
  // The message gives the pipe name as the tail asked for it and the socket behind it, whose file
  // name is in lower case.
  EXPECT_EQ(err, "loupe-tail: cannot watch Missing: pipe \\\\.\\pipe\\KelLoupe_Missing (socket " +
                     (world.PipeDir() / "kelloupe_missing").string() + "): " +
                     DescribeHResult(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + "\n");
  // The text above is built with DescribeHResult itself; this literal pins the code and its
  // symbolic name independently of that function.
  EXPECT_NE(err.find("0x80070002 ERROR_FILE_NOT_FOUND: "), std::string::npos);
  EXPECT_EQ(Out(), "");
}

TEST_F(LoupeTailProgram, TimeOutsExitWithOne) {
  auto source = Source("Quiet");
  // The source is there but sends nothing, so it is the wait for an item that runs out. That gives
  // exit code 1, while a source that cannot be reached gives 2.
  auto tail = Tail({"--timeout", "300", "Quiet"});
  EXPECT_EQ(tail.Wait(), 1);
  EXPECT_EQ(Err(), "loupe-tail: no item from Quiet within 300 ms\n");
}

TEST_F(LoupeTailProgram, SendsAControlCommandAndPrintsTheReply) {
  auto source = Source("Ctl", {"--reply", "pong"}, false);
  auto tail = Tail({"--send", "7:ping", "Ctl"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  EXPECT_EQ(Out(), "reply: pong\nresult: " + DescribeHResult(S_OK) + "\n");
  // The source ends when its input ends. Waiting for it before reading its capture makes sure that
  // the request line has been written out.
  source.CloseStdin();
  EXPECT_EQ(source.Wait(), 0);
  EXPECT_NE(ReadAll(world.Root() / "source-Ctl.out").find("control request: 7:ping\n"), std::string::npos);
}

// Neither the reply nor the request steers the terminal of whoever reads them, and a reply's bytes that are
// not UTF-8 are shown as the bytes they were, as the tools show every such byte.
TEST_F(LoupeTailProgram, SentAndRepliedTextIsMadeSafeForATerminal) {
  auto source = Source("Esc", {"--reply", "\x1b]0;owned\x07\xc2\x9b" "2J \xff\xc3"}, false);
  auto tail = Tail({"--send", "7:\x1b[2J" "clear", "Esc"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  EXPECT_EQ(Out(), "reply: \\x1B]0;owned\\x07\\u009B2J \\xFF\\xC3\nresult: " + DescribeHResult(S_OK) + "\n");
  source.CloseStdin();
  EXPECT_EQ(source.Wait(), 0);
  // The source escapes the request in its own output in the same way as the tail escapes the
  // reply.
  EXPECT_NE(ReadAll(world.Root() / "source-Esc.out").find("control request: 7:\\x1B[2Jclear\n"), std::string::npos);
}

TEST_F(LoupeTailProgram, ColoursBySeverityOnlyWhenAsked) {
  auto source = Source("Col");
  source.WriteStdin("sev=3 broken\nsev=2 odd\nsev=1 fine\n");
  // The output goes to a file, so colour has to be forced.
  auto tail = Tail({"--color", "always", "--count", "3", "Col"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  auto lines = Lines(Out());
  ASSERT_EQ(lines.size(), 3u) << Out();
  // Severity 3 is bold red and severity 2 yellow, and the reset closes the line, so the colour
  // does not run on into the next one.
  EXPECT_TRUE(lines[0].starts_with("\x1b[1;31m") && lines[0].ends_with("broken\x1b[0m")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("\x1b[33m") && lines[1].ends_with("odd\x1b[0m")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("loupe-source: fine")) << lines[2];
  // The other tests' exact output shows that auto mode leaves a file alone; JSON is never coloured.
  auto source2 = Source("Col2");
  source2.WriteStdin("sev=3 broken\n");
  auto json = Tail({"--color", "always", "--json", "--count", "1", "Col2"}, "json");
  ASSERT_EQ(json.Wait(), 0) << Err("json");
  EXPECT_EQ(Out("json").find('\x1b'), std::string::npos) << Out("json");
}

// Output that cannot be written is an error, said once; a reader that went away is not.
TEST_F(LoupeTailProgram, OutputThatCannotBeWrittenExitsWithOne) {
  auto source = Source("Full", {"--demo", "1000", "--reply", "pong"}, false);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"--count", "3", "Full"}}, {{"--json", "--count", "3", "Full"}}, {{"--send", "1:x", "Full"}},
               {{"--help"}}};
  int n = 0;
  for (const Case& c : cases) {
    std::string capture = "full" + std::to_string(n++);
    // The link must exist before the tail starts, as its capture is then opened through it. Writes
    // to /dev/full fail with ENOSPC. Each case needs a capture name of its own, because creating a
    // link over an existing one throws.
    fs::create_symlink("/dev/full", world.Root() / (capture + ".out"));
    auto tail = Tail(c.args, capture);
    EXPECT_EQ(tail.Wait(), 1) << c.args[0];
    // Comparing the whole of stderr shows that the error is reported once, although the first two
    // cases ask for three items.
    EXPECT_EQ(Err(capture), "loupe-tail: write error: No space left on device\n") << c.args[0];
  }
}

TEST_F(LoupeTailProgram, SendGivesUpAfterTheTimeOut) {
  // Pipes nobody answers on: the monitor's reader and the command are queued and never served.
  auto data = win::PipeListener::Bind(u"\\\\.\\pipe\\KelLoupe_Mute");
  // Commands have a pipe of their own, with the prefix KelLoupeCtl_ where the data pipe has
  // KelLoupe_. Both listeners stay open until the test ends, so the tail finds the pipes but gets
  // no answer.
  auto control = win::PipeListener::Bind(u"\\\\.\\pipe\\KelLoupeCtl_Mute");
  ASSERT_TRUE(data.IsOpen() && control.IsOpen());
  auto tail = Tail({"--send", "7:ping", "--timeout", "300", "Mute"});
  EXPECT_EQ(tail.Wait(), 1);
  EXPECT_EQ(Err(), "loupe-tail: no reply to command 7 from Mute within 300 ms (--timeout sets the limit)\n");
  EXPECT_EQ(Out(), "");
}

TEST_F(LoupeTailProgram, AnUnregisteredMonitorGetsTheRegistrationHint) {
  auto unregister = ChildProcess::Start(testing::BinDir() / "kelregsvr",
                                        {"-u", (testing::BinDir() / "libKelLoupe.so").string()}, world.Root() / "u");
  // The removal must be finished before the tail starts. Only libKelLoupe.so is taken out;
  // libKelLoupePoll.so stays registered.
  ASSERT_EQ(unregister.Wait(), 0);
  auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail", {"App"}, world.Root() / "tail");
  EXPECT_EQ(tail.Wait(), 2);
  EXPECT_NE(Err().find(DescribeHResult(MK_E_SYNTAX) + " (is the kit registered with kelregsvr? the display name "
                                                      "scheme KelLoupeDll: comes from libKelLoupe.so)\n"),
            std::string::npos)
      << Err();
}

TEST_F(LoupeTailProgram, ADamagedRegistryIsNamedAtOnce) {
  std::string damaged = (world.Root() / "damaged.db").string();
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before a program opens it.
  std::ofstream(damaged, std::ios::binary) << std::string(4096, '\x5A');
  ::setenv("KEL_REGISTRY", damaged.c_str(), 1);
  // A child takes its environment when it starts, so both programs are started while KEL_REGISTRY
  // names the damaged file, and the variable is put back before either is waited for.
  auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail", {"App"}, world.Root() / "tail");
  auto kelregsvr = ChildProcess::Start(testing::BinDir() / "kelregsvr",
                                       {(testing::BinDir() / "libKelLoupe.so").string()}, world.Root() / "reg");
  ::setenv("KEL_REGISTRY", world.Registry().c_str(), 1);
  const std::string named = "the registry " + damaged + " is not a usable database (file is not a database)";
  EXPECT_EQ(tail.Wait(), 2);
  EXPECT_EQ(Err(), "loupe-tail: cannot create KelLoupe.Poll: " + named +
                       "; move it away and register the kit's libraries again with kelregsvr\n");
  // The same damage gives exit code 1 from kelregsvr and 2 from the tail.
  EXPECT_EQ(kelregsvr.Wait(), 1);
  EXPECT_NE(Err("reg").find("kelregsvr: " + named), std::string::npos) << Err("reg");
}

// A pipe folder that others may enter is refused by the platform; the tail says which and how to mend it.
TEST_F(LoupeTailProgram, APipeFolderOpenToOthersIsNamedWithItsFix) {
  fs::create_directories(world.PipeDir());
  // The mode is set explicitly because the one create_directories gives depends on the umask of
  // whoever runs the test.
  fs::permissions(world.PipeDir(), fs::perms(0755));
  auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail", {"App"}, world.Root() / "tail");
  EXPECT_EQ(tail.Wait(), 2);
  EXPECT_NE(Err().find("(the pipe folder " + world.PipeDir().string() + " is open to others (mode 0755); make it "
                       "private with chmod 700 " + world.PipeDir().string() + ")\n"),
            std::string::npos)
      << Err();
}

// As shells report a program that Ctrl-C ended: 130, and nothing said.
TEST_F(LoupeTailProgram, CtrlCEndsCleanlyWith130) {
  auto source = Source("App");
  source.WriteStdin("one\n");
  auto tail = Tail({"App"});
  // The item must have been printed first, so that the signal meets a tail in the middle of a
  // stream and not one still starting.
  ASSERT_TRUE(testing::WaitUntil([&] { return Out().find("one") != std::string::npos; })) << Err();
  ASSERT_EQ(::kill(tail.Pid(), SIGINT), 0);
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(tail.Wait(), 130);
  EXPECT_EQ(Err(), "");
}

TEST_F(LoupeTailProgram, RecordsAStreamAndPlaysItBack) {
  fs::path folder = world.Root() / "rec";
  ASSERT_NO_FATAL_FAILURE(RecordThree(folder, "sev=1 first\nsev=2 second\nsev=3 third\n"));
  EXPECT_EQ(Out("record"), "");

  auto player = Tail({"--play", folder.string() + ",0", "--count", "3", "Rec"}, "play");
  ASSERT_EQ(player.Wait(), 0) << Err("play");
  auto lines = Lines(Out("play"));
  ASSERT_EQ(lines.size(), 3u) << Out("play");
  EXPECT_TRUE(lines[0].ends_with("sev=1 cat=0 code=0 loupe-source: first")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("sev=2 cat=0 code=0 loupe-source: second")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("sev=3 cat=0 code=0 loupe-source: third")) << lines[2];

  // Without a count, the end of the file ends the playback: the reason on stderr, exit code 0.
  auto whole = Tail({"--play", folder.string() + ",0", "Rec"}, "whole");
  // The end of a played file counts as success, whereas a live stream that ends by itself gives
  // exit code 3.
  ASSERT_EQ(whole.Wait(), 0) << Err("whole");
  EXPECT_EQ(Lines(Out("whole")).size(), 4u) << Out("whole");  // the three items and the status line
  EXPECT_NE(Err("whole").find("End of playback file"), std::string::npos) << Err("whole");
}

// --since, --until and --grep choose among the items of a played file as of a live stream; what the kit says of
// the stream (here the end of the file) is always shown.
TEST_F(LoupeTailProgram, SinceUntilAndGrepChooseTheItemsShown) {
  fs::path folder = world.Root() / "rec";
  ASSERT_NO_FATAL_FAILURE(RecordThree(folder, "sev=1 Disk almost full\nsev=2 cache refreshed\nsev=3 DISK failed\n"));
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> shown;  // the ends of the item lines, then the status line
  } cases[] = {
      {{"--since=-1h", "--until=+1h"}, {": Disk almost full", ": cache refreshed", ": DISK failed", "End of playback file"}},
      {{"--since", "tomorrow"}, {"End of playback file"}},
      {{"--grep", "Disk"}, {": Disk almost full", "End of playback file"}},
      {{"--grep=disk", "-i"}, {": Disk almost full", ": DISK failed", "End of playback file"}},
      {{"--grep", "^cache|failed$"}, {": cache refreshed", ": DISK failed", "End of playback file"}},
  };
  int n = 0;
  // "tomorrow" drops the three items but leaves the status line. "Disk" is matched with its case,
  // and -i adds "DISK failed". In "^cache|failed$" the anchors refer to the description: the
  // printed line begins with the time, so ^cache could not match there.
  for (const Case& c : cases) {
    std::string capture = "play" + std::to_string(n++);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--play", folder.string() + ",0", "Rec"});
    auto player = Tail(args, capture);
    ASSERT_EQ(player.Wait(), 0) << Err(capture);
    auto lines = Lines(Out(capture));
    ASSERT_EQ(lines.size(), c.shown.size()) << c.options[0] << "\n" << Out(capture);
    // Indexing both lists with i relies on the ASSERT above, which has shown them to be equally
    // long.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.shown[i]), std::string::npos) << lines[i];
  }
  // --until ends at the first item after it, as the end of the file would.
  auto until = Tail({"--until", "-1h", "--play", folder.string() + ",0", "Rec"}, "until");
  // The items were recorded moments ago, so the first is already later than one hour ago and ends
  // the run before the end of the file is reached. That is why not even the status line is
  // printed.
  EXPECT_EQ(until.Wait(), 0) << Err("until");
  EXPECT_EQ(Out("until"), "");
}

// Scripts read the JSON time of a source of this machine as an instant: it carries the machine's UTC offset.
TEST_F(LoupeTailProgram, JsonTimeOfALocalSourceCarriesTheUtcOffset) {
  // POSIX writes the offset as what must be added to local time to get UTC, so -5:30 means 5:30
  // ahead and the JSON shows +05:30. It has to be set before the programs start, since they
  // inherit it.
  testing::ScopedVariable tz("TZ", "<+0530>-5:30");
  auto source = Source("Zone");
  source.WriteStdin("one\n");
  auto tail = Tail({"--json", "--count", "1", "Zone"});
  ASSERT_EQ(tail.Wait(), 0) << Err();
  EXPECT_TRUE(HasShape(Out(), "\"time\":\"####-##-##T##:##:##.###+05:30\",\"date\":")) << Out();
}

TEST_F(LoupeTailProgram, RetryWaitsForTheSourceToComeBack) {
  auto first = Source("Back");
  first.WriteStdin("before\n");
  auto tail = Tail({"--retry", "Back"});
  ASSERT_TRUE(testing::WaitUntil([&] { return Out().find("before") != std::string::npos; })) << Err();
  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0);
  // The second source starts only after the tail has reported the loss, so "after" can reach it
  // only through a new connection.
  ASSERT_TRUE(testing::WaitUntil([&] { return Err().find("waiting for Back to come back") != std::string::npos; }))
      << Err();
  auto second = Source("Back");
  second.WriteStdin("after\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return Out().find("after") != std::string::npos; })) << Err();
  ASSERT_EQ(::kill(tail.Pid(), SIGINT), 0);
  EXPECT_EQ(tail.Wait(), 130);
  EXPECT_NE(Err().find("The source closed the data pipe"), std::string::npos) << Err();
}

TEST_F(LoupeTailProgram, ALiveStreamThatEndsOrARecordingThatFailsSaysWhyAndExitsWithThree) {
  auto source = Source("Ends");
  source.WriteStdin("one\n");
  auto live = Tail({"Ends"}, "live");
  ASSERT_TRUE(testing::WaitUntil([&] { return Out("live").find("one") != std::string::npos; })) << Err("live");
  source.CloseStdin();  // the source ends at the end of its input, and closes its pipes
  EXPECT_EQ(source.Wait(), 0);
  EXPECT_EQ(live.Wait(), 3);
  EXPECT_NE(Err("live").find("The source closed the data pipe"), std::string::npos) << Err("live");

  // A running source is needed again, so that the recorder gets as far as creating its file and
  // fails there, not for want of a source.
  auto again = Source("Ends");
  fs::path missing = world.Root() / "no" / "such" / "folder";
  auto recorder = Tail({"--record", missing.string(), "Ends"}, "record");
  EXPECT_EQ(recorder.Wait(), 3);
  EXPECT_NE(Err("record").find((missing / "local_Ends_0").string()), std::string::npos) << Err("record");
  EXPECT_NE(Err("record").find("The record file could not be created"), std::string::npos) << Err("record");
  EXPECT_EQ(Out("record"), "");  // a recording prints nothing, its end neither
}

TEST_F(LoupeTailProgram, ARecordingPastTheFileSizeLimitNamesTheLimit) {
  fs::path folder = world.Root() / "rec";
  fs::create_directories(folder);
  auto source = Source("Big", {"--demo", "1000"});
  // ulimit -f counts blocks of 512 bytes: two record blocks fit, the third write fails.
  std::string tail = (testing::BinDir() / "loupe-tail").string();
  // The paths are passed as $0 and $1 and not pasted into the script, so the shell does not split
  // or expand them. exec puts loupe-tail in the shell's place: it keeps the limit, and Wait sees
  // its exit code. The limit is 4 times 512, or 2048 bytes, which is two blocks of 1024.
  auto recorder = ChildProcess::Start(
      "/bin/sh", {"-c", "ulimit -f 4; exec \"$0\" --wait-source 10000 --record \"$1\" Big", tail, folder.string()},
      world.Root() / "record");
  EXPECT_EQ(recorder.Wait(), 3);
  EXPECT_NE(Err("record").find("The record file could not be written (" +
                                kel::DescribeHResult(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)) +
                                "); the file size limit (ulimit -f) is 2048 bytes\n"),
            std::string::npos)
      << Err("record");
  EXPECT_EQ(Err("record").find("not working"), std::string::npos) << Err("record");
}

TEST_F(LoupeTailProgram, ARecordingRefusesToReplaceAnEarlierOneUnlessTold) {
  fs::path folder = world.Root() / "rec";
  fs::create_directories(folder);
  // The earlier file is number 6, while a new recording begins with 0: a file of the same source
  // blocks the recording even if its number is not the first to be written.
  fs::path earlier = folder / "local_Rec_6";
  std::ofstream(earlier) << "earlier";
  // No source Rec is running yet, so the refusal does not depend on reaching one.
  auto refused = Tail({"--record", folder.string(), "Rec"}, "refused");
  EXPECT_EQ(refused.Wait(), 2);
  EXPECT_EQ(Err("refused"), "loupe-tail: " + earlier.string() + " exists; --overwrite lets the recording replace it\n");
  // A refused recording must leave the earlier file as it was.
  EXPECT_EQ(testing::ReadAll(earlier), "earlier");

  auto source = Source("Rec");
  source.WriteStdin("sev=1 first\n");
  auto recorder = Tail({"--record", folder.string(), "--overwrite", "Rec"}, "record");
  fs::path recorded = folder / "local_Rec_0";
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(recorded) && fs::file_size(recorded) == 1024; }))
      << Err("record");
}

// An end the tool asked for (the count, Ctrl-C, a reader gone) is no failure: the error log stays empty, as a
// failure after it shows the log is written.
TEST_F(LoupeTailProgram, AnEndTheToolAskedForLeavesNoErrorRecord) {
  auto source = Source("App", {"--demo", "1000"});
  // Served before the first tail looks, so that no open the tail retries is in the log either.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return ReadAll(world.Root() / "source-App.err").find("serving") != std::string::npos; }));
  auto counted = Tail({"--count", "2", "App"}, "counted");
  ASSERT_EQ(counted.Wait(), 0) << Err("counted");
  auto interrupted = Tail({"App"}, "interrupted");
  ASSERT_TRUE(testing::WaitUntil([&] { return !Out("interrupted").empty(); })) << Err("interrupted");
  ASSERT_EQ(::kill(interrupted.Pid(), SIGINT), 0);
  EXPECT_EQ(interrupted.Wait(), 130);
  fs::path missing = world.Root() / "no" / "such" / "folder";
  auto failed = Tail({"--record", missing.string(), "App"}, "failed");
  // Waiting for the failed recorder makes sure that its record is in the log before the log is
  // read.
  EXPECT_EQ(failed.Wait(), 3);
  std::string log = testing::ReadAll(world.ErrorLog());
  // Exactly one line: it belongs to the failed recording, so the counted and the interrupted tail
  // have added none.
  EXPECT_EQ(Lines(log).size(), 1u) << log;
  EXPECT_NE(log.find("Open Log file"), std::string::npos) << log;
}

}  // namespace
}  // namespace kel::tools
