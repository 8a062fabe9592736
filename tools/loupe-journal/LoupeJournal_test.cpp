// loupe-journal as a program: journal files written by systemd-journal-remote from an export stream the test
// makes, served as a log source and watched by loupe-tail through the registered kit. No journald is needed.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ReadAll.h"

namespace kel::tools {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ReadAll;

// One entry of the Journal Export Format: text fields as NAME=value lines, others (binary, or holding a line
// feed) as NAME, a little-endian 64-bit length and the bytes.
std::string ExportEntry(std::uint64_t usec, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "__REALTIME_TIMESTAMP=" + std::to_string(usec) + "\n";
  for (const auto& [name, value] : fields) {
    bool binary = value.find_first_of(std::string("\n\0", 2)) != std::string::npos;
    if (!binary) {
      out += name + "=" + value + "\n";
      continue;
    }
    out += name + "\n";
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value.size() >> (8 * i)) & 0xFF));
    out += value + "\n";
  }
  return out + "\n";
}

fs::path JournalRemote() {
  for (const char* p : {"/usr/lib/systemd/systemd-journal-remote", "/lib/systemd/systemd-journal-remote"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LoupeJournalProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (JournalRemote().empty()) GTEST_SKIP() << "systemd-journal-remote is not installed (scripts/install-deps)";
    testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  }
  // Writes the entries into a journal file, as the central machine of a fleet would.
  fs::path WriteJournal(const std::string& exportStream, const std::string& name = "test") {
    fs::create_directories(world.Root() / "journal");
    fs::path file = world.Root() / "journal" / (name + ".journal");
    auto remote = ChildProcess::Start(JournalRemote(), {"-o", file.string(), "-"}, world.Root() / ("remote-" + name), true);
    remote.WriteStdin(exportStream);
    remote.CloseStdin();
    EXPECT_EQ(remote.Wait(), 0) << ReadAll(world.Root() / ("remote-" + name + ".err"));
    return file;
  }
  ChildProcess Journal(std::vector<std::string> args) {
    args.insert(args.begin(), {"Jtest", "--wait-readers", "1"});
    return ChildProcess::Start(testing::BinDir() / "loupe-journal", args, world.Root() / "journal-source");
  }
  std::vector<std::string> Tail(int count) {
    auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail",
                                    {"Jtest", "--json", "--count", std::to_string(count), "--wait-source", "10000",
                                     "--timeout", "10000"},
                                    world.Root() / "tail");
    EXPECT_EQ(tail.Wait(std::chrono::seconds(20)), 0)
        << ReadAll(world.Root() / "tail.err") << ReadAll(world.Root() / "journal-source.err");
    return Lines(ReadAll(world.Root() / "tail.out"));
  }
  testing::PrivateWorld world;
};

const std::uint64_t kT0 = 1767550000000000;

// "YYYY-MM-DD HH:MM:SS" of an instant in this machine's zone, as a person would give --since.
std::string LocalTime(std::uint64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string Sample() {
  return ExportEntry(kT0, {{"MESSAGE", "Disk almost full"}, {"PRIORITY", "3"}, {"SYSLOG_IDENTIFIER", "backupd"},
                           {"CODE_FILE", "store.c"}, {"CODE_LINE", "120"}, {"CODE_FUNC", "flush"},
                           {"DISK", "/dev/sda"}, {"_PID", "42"}}) +
         ExportEntry(kT0 + 1000000, {{"MESSAGE", "Retrying"}, {"PRIORITY", "4"}, {"SYSLOG_IDENTIFIER", "backupd"}}) +
         ExportEntry(kT0 + 2000000, {{"MESSAGE", "raw bytes follow"}, {"PRIORITY", "7"}, {"SYSLOG_IDENTIFIER", "probe"},
                                  {"BLOB", std::string("a\0b\n\x1b[31m", 9)}}) +
         ExportEntry(kT0 + 3000000, {{"MESSAGE", std::string(5000, 'x')}, {"PRIORITY", "6"}, {"SYSLOG_IDENTIFIER", "big"},
                                  {"A_FIELD", std::string(200, 'a')}, {"B_FIELD", std::string(200, 'b')},
                                  {"C_FIELD", std::string(200, 'c')}, {"D_FIELD", std::string(200, 'd')}});
}

TEST_F(LoupeJournalProgram, JournalFileEntriesReachAMonitorWithEveryMappedField) {
  fs::path file = WriteJournal(Sample());
  auto source = Journal({"--file", file.string(), "--no-follow"});
  auto lines = Tail(4);
  ASSERT_EQ(lines.size(), 4u);
  const std::string& first = lines[0];
  for (const char* expected :
       {"\"source\":\"Jtest\"", "\"severity\":3", "\"fileName\":\"store.c\"", "\"lineNumber\":120",
        "\"functionName\":\"backupd::flush\"", "\"description\":\"Disk almost full\"",
        "{\"name\":\"DISK\",\"value\":\"/dev/sda\"", "{\"name\":\"_PID\",\"value\":\"42\""}) {
    EXPECT_NE(first.find(expected), std::string::npos) << expected << " in " << first;
  }
  EXPECT_NE(lines[1].find("\"severity\":2"), std::string::npos) << lines[1];
  // Binary values travel escaped, never raw: no NUL, no escape byte, no line break inside the value.
  EXPECT_NE(lines[2].find("\"severity\":0"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("{\"name\":\"BLOB\",\"value\":\"a\\\\x00b\\\\n\\\\x1B[31m\""), std::string::npos) << lines[2];
  // The large entry fits one item: the message cut with the mark, what did not fit counted.
  EXPECT_NE(lines[3].find("\u2026\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("{\"name\":\"Omitted\",\"value\":"), std::string::npos) << lines[3];
  EXPECT_EQ(source.Wait(), 0);
}

TEST_F(LoupeJournalProgram, FiltersAreTheJournalsOwnMatches) {
  fs::path file = WriteJournal(Sample() + ExportEntry(kT0 + 9000000, {{"MESSAGE", "end"}, {"PRIORITY", "3"},
                                                                 {"SYSLOG_IDENTIFIER", "backupd"}}));
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> descriptions;
  } cases[] = {
      {{"--priority", "warning", "--identifier", "backupd"}, {"Disk almost full", "Retrying", "end"}},
      {{"--priority", "err"}, {"Disk almost full", "end"}},
      {{"--match", "SYSLOG_IDENTIFIER=probe", "--match", "SYSLOG_IDENTIFIER=backupd", "--priority", "debug..warning"},
       {"Retrying", "raw bytes follow"}},
      {{"-n", "2"}, {std::string(40, 'x'), "end"}},
      {{"--since", LocalTime(kT0 / 1000000 + 3)}, {std::string(40, 'x'), "end"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--file", file.string(), "--no-follow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto source = Journal(args);
    auto lines = Tail(static_cast<int>(c.descriptions.size()));
    ASSERT_EQ(lines.size(), c.descriptions.size()) << c.args[0];
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("\"description\":\"" + c.descriptions[i]), std::string::npos)
          << c.args[0] << " " << c.args[1] << ": " << lines[i].substr(0, 300);
    }
    EXPECT_EQ(source.Wait(), 0);
  }
}

TEST_F(LoupeJournalProgram, FollowsEntriesThatArriveLater) {
  fs::create_directories(world.Root() / "journal");
  auto source = Journal({"--directory", (world.Root() / "journal").string()});
  auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail",
                                  {"Jtest", "--json", "--count", "2", "--wait-source", "10000", "--timeout", "20000"},
                                  world.Root() / "tail");
  ASSERT_TRUE(testing::WaitUntil([&] { return ReadAll(world.Root() / "journal-source.err").find("serving") != std::string::npos; }));
  WriteJournal(ExportEntry(kT0, {{"MESSAGE", "later one"}}) + ExportEntry(kT0 + 1, {{"MESSAGE", "later two"}}),
               "later");
  ASSERT_EQ(tail.Wait(std::chrono::seconds(30)), 0) << ReadAll(world.Root() / "tail.err");
  auto lines = Lines(ReadAll(world.Root() / "tail.out"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("later one"), std::string::npos);
  EXPECT_NE(lines[1].find("later two"), std::string::npos);
}

TEST_F(LoupeJournalProgram, UsageErrorsSayWhatIsWrong) {
  const std::vector<std::string> cases[] = {
      {"--priority", "loud"}, {"--match", "NOEQUALS"}, {"--since", "next tuesday"}, {"-n", "-3"},
      {"--directory", "a", "--file", "b"}, {"--bogus"}, {"One", "Two"}, {"a/b"}, {"--unit"}};
  for (const auto& args : cases) {
    auto program = ChildProcess::Start(testing::BinDir() / "loupe-journal", args, world.Root() / "usage");
    EXPECT_EQ(program.Wait(), 2) << args[0];
    EXPECT_NE(ReadAll(world.Root() / "usage.err").find("loupe-journal: "), std::string::npos) << args[0];
  }
  auto missing = ChildProcess::Start(testing::BinDir() / "loupe-journal",
                                     {"--file", (world.Root() / "none.journal").string()}, world.Root() / "missing");
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(ReadAll(world.Root() / "missing.err").find("none.journal"), std::string::npos);
}

fs::path JournalUpload() {
  for (const char* p : {"/usr/lib/systemd/systemd-journal-upload", "/lib/systemd/systemd-journal-upload"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The items of a source, through loupe-tail --journal-export, in a journal file: a slow reader's loss
// included. The reader is stopped while the source publishes more than its queue holds, so it is told of a gap.
TEST_F(LoupeJournalProgram, ExportedItemsReadBackFromTheJournalWithEveryFieldAndTheirLoss) {
  auto source = ChildProcess::Start(testing::BinDir() / "loupe-source", {"Exported", "--wait-readers", "1", "--queue", "4"},
                                    world.Root() / "source", true);
  auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail", {"Exported", "--journal-export", "--wait-source", "10000"},
                                  world.Root() / "export");
  const fs::path exported = world.Root() / "export.out";
  source.WriteStdin("sev=3 cat=7 code=12 Disk almost full\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return Count(ReadAll(exported), "MESSAGE=") == 1; }));
  ::kill(tail.Pid(), SIGSTOP);
  // The second write returns only once the source has read past what its standard input can hold, so the first
  // was read, and published, while the reader was stopped: far more than its queue and socket take.
  constexpr int kFloods = 26000;
  std::string first, second;
  for (int i = 0; i < kFloods; ++i) (i < 20000 ? first : second) += "flood " + std::to_string(i) + "\n";
  ASSERT_GT(second.size(), 70000u);
  source.WriteStdin(first);
  source.WriteStdin(second);
  ::kill(tail.Pid(), SIGCONT);
  // A marker published while the reader is still behind may be skipped too: publish markers until one comes,
  // then the last one, which nothing can overtake once the reader has caught up.
  int markers = 0;
  ASSERT_TRUE(testing::WaitUntil([&] {
    if (ReadAll(exported).find("MESSAGE=marker ") != std::string::npos) return true;
    source.WriteStdin("marker " + std::to_string(markers++) + "\n");
    return false;
  }, std::chrono::seconds(20)));
  source.WriteStdin("sev=1 sentinel\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return ReadAll(exported).find("MESSAGE=sentinel") != std::string::npos; }));
  tail.Terminate();
  tail.Wait();

  const fs::path file = WriteJournal(ReadAll(exported), "exported");
  auto journalctl = ChildProcess::Start("/usr/bin/journalctl", {"--file", file.string(), "-o", "json"}, world.Root() / "read");
  ASSERT_EQ(journalctl.Wait(), 0) << ReadAll(world.Root() / "read.err");
  auto entries = Lines(ReadAll(world.Root() / "read.out"));
  ASSERT_GE(entries.size(), 3u);
  for (const char* field : {"\"MESSAGE\":\"Disk almost full\"", "\"PRIORITY\":\"3\"", "\"SYSLOG_IDENTIFIER\":\"Exported\"",
                            "\"LOUPE_SOURCE\":\"Exported\"", "\"LOUPE_SEVERITY\":\"3\"", "\"LOUPE_CATEGORY\":\"7\"",
                            "\"LOUPE_CODE\":\"12\"", "\"CODE_FUNC\":\"loupe-source\"", "\"CODE_FILE\":\"stdin\""}) {
    EXPECT_NE(entries[0].find(field), std::string::npos) << field << " in " << entries[0];
  }
  // Every item lost is counted in an entry of its own: what arrived plus what the skips say is all there was.
  // (floods counts the markers too.)
  std::uint64_t floods = 0, skipped = 0;
  for (const std::string& e : entries) {
    if (e.find("\"MESSAGE\":\"flood ") != std::string::npos || e.find("\"MESSAGE\":\"marker ") != std::string::npos) {
      ++floods;
    }
    if (std::size_t at = e.find("\"LOUPE_SKIPPED\":\""); at != std::string::npos) skipped += std::stoull(e.substr(at + 17));
  }
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(floods + skipped, static_cast<std::uint64_t>(kFloods + markers));
  EXPECT_NE(entries.back().find("sentinel"), std::string::npos);
}

// A fleet on loopback: this machine's items go into a journal file, which systemd-journal-upload sends to a
// central systemd-journal-remote; there loupe-journal serves the central journal to a monitor.
TEST_F(LoupeJournalProgram, ItemsReachACentralJournalOverHttpAndAMonitorThere) {
  if (JournalUpload().empty()) GTEST_SKIP() << "systemd-journal-upload is not installed (scripts/install-deps)";
  auto source = ChildProcess::Start(testing::BinDir() / "loupe-source", {"Edge", "--wait-readers", "1"}, world.Root() / "edge", true);
  auto tail = ChildProcess::Start(testing::BinDir() / "loupe-tail",
                                  {"Edge", "--journal-export", "--count", "3", "--wait-source", "10000"}, world.Root() / "edge-export");
  source.WriteStdin("sev=2 first from the edge\nsecond\nsev=3 third\n");
  ASSERT_EQ(tail.Wait(), 0) << ReadAll(world.Root() / "edge-export.err");
  const fs::path local = WriteJournal(ReadAll(world.Root() / "edge-export.out"), "edge");

  // A free port on loopback for the central machine.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  ::close(probe);
  const fs::path central = world.Root() / "central";
  fs::create_directories(central);
  auto remote = ChildProcess::Start(JournalRemote(), {"--listen-http=127.0.0.1:" + port, "-o", central.string() + "/"},
                                    world.Root() / "central-remote");
  // The uploader gives up on a server that does not listen yet: it starts once the central one accepts.
  ASSERT_TRUE(testing::WaitUntil([&] {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool listening = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return listening;
  })) << ReadAll(world.Root() / "central-remote.err");
  auto upload = ChildProcess::Start(JournalUpload(), {"--url=http://127.0.0.1:" + port, "--file=" + local.string(),
                                                      "--save-state=" + (world.Root() / "upload-state").string()},
                                    world.Root() / "upload");
  // Read with the kit on the central machine: its journal folder as a source.
  auto lines = [&] {
    auto central = ChildProcess::Start(testing::BinDir() / "loupe-journal",
                                       {"Central", "--directory", (world.Root() / "central").string(), "--no-follow",
                                        "--identifier", "Edge", "--wait-readers", "1"}, world.Root() / "central-source");
    auto watch = ChildProcess::Start(testing::BinDir() / "loupe-tail", {"Central", "--count", "3", "--wait-source", "5000",
                                                                        "--timeout", "2000"}, world.Root() / "central-tail");
    watch.Wait();
    central.Terminate();
    central.Wait();
    return Lines(ReadAll(world.Root() / "central-tail.out"));
  };
  std::vector<std::string> seen;
  ASSERT_TRUE(testing::WaitUntil([&] { return (seen = lines()).size() == 3; }, std::chrono::seconds(30)))
      << ReadAll(world.Root() / "upload.err") << ReadAll(world.Root() / "central-remote.err");
  EXPECT_NE(seen[0].find("sev=2 cat=0 code=0 Edge::loupe-source: first from the edge"), std::string::npos) << seen[0];
  EXPECT_NE(seen[2].find("sev=3"), std::string::npos) << seen[2];
}

}  // namespace
}  // namespace kel::tools
