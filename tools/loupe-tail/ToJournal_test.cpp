// loupe-tail --to-journal as a program, against a stand-in for the journal's socket: in a mount namespace of
// its own the tool finds the test's socket at the journal's fixed path, so nothing reaches a real journal.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ReadAll.h"

namespace kel::tools {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ReadAll;

using Entry = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: NAME=value lines, or NAME, a 64-bit little-endian length and
// the bytes for a value with a line feed.
Entry Parse(const std::string& datagram) {
  Entry entry;
  std::size_t at = 0;
  while (at < datagram.size()) {
    std::size_t end = datagram.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = datagram.substr(at, end - at);
    // The first '=' decides the form and ends the name, so a value may hold further ones.
    if (std::size_t eq = line.find('='); eq != std::string::npos) {
      entry[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
      continue;
    }
    // Assembled byte by byte, lowest first, so the result does not depend on the host's byte
    // order. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // higher bits.
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(static_cast<unsigned char>(datagram[end + 1 + i])) << (8 * i);
    // For "MESSAGE" the line feed is at 7, the length at 8 to 15 and the value from 16. With 9
    // bytes of value its closing line feed is at 25, so the next field starts at 26.
    entry[line] = datagram.substr(end + 9, size);
    at = end + 9 + size + 1;
  }
  return entry;
}

// The socket is bound before the tool runs and holds the datagrams until they are read, so a test
// calls RunTail first and Received after it.
class ToJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace for the journal's socket needs root";
    testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
    fs::create_directories(journalDir_);
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (journalDir_ / "socket").string();
    // Strictly less, to leave room for the terminating zero that address{} already put there.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    // The descriptor is -1 when SetUp skipped before opening it, or when a test closed it itself.
    if (socket_ >= 0) ::close(socket_);
  }

  // Runs loupe-tail with args where the journal's socket is the test's; its exit code.
  int RunTail(const std::vector<std::string>& args) {
    // The mounts are made in a forked child, so the test process keeps its own view. There "/" is
    // made private first; otherwise a shared mount would pass the new /run on to the machine.
    pid_t child = fork();
    if (child == 0) {
      // Only this child's view of /run changes: a fresh /run whose journal folder is the test's.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/systemd", 0755) != 0 ||
          mkdir("/run/systemd/journal", 0755) != 0 ||
          mount(journalDir_.c_str(), "/run/systemd/journal", nullptr, MS_BIND, nullptr) != 0) {
        // 125 means the namespace could not be set up, and the tests skip on it; 126 below means
        // the tool could not be started. _exit leaves without running the exit handlers copied
        // from the test process.
        _exit(125);
      }
      std::vector<std::string> all = {(testing::BinDir() / "loupe-tail").string()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // The pointers lead into the strings of all, which must not change from here until execv.
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      const std::string err = (world.Root() / "tail.err").string();
      // Kept in a file because the tests read the tool's messages after it has ended.
      freopen(err.c_str(), "w", stderr);
      execv(argv[0], argv.data());
      _exit(126);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Death by a signal is told as shells do it: SIGTERM, 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::vector<Entry> Received() {
    std::vector<Entry> entries;
    char buffer[65536];
    for (;;) {
      // One call reads one datagram, thus one entry. MSG_DONTWAIT ends the loop once the queue is
      // empty instead of blocking.
      ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      entries.push_back(Parse(std::string(buffer, static_cast<std::size_t>(n))));
    }
    return entries;
  }

  // Must stay above journalDir_: members are initialised in order of declaration, and journalDir_
  // asks world for its root.
  testing::PrivateWorld world;
  fs::path journalDir_ = world.Root() / "journal-run";
  int socket_ = -1;
};

TEST_F(ToJournal, EachItemBecomesAJournalEntryWithItsFields) {
  auto source = ChildProcess::Start(testing::BinDir() / "loupe-source", {"Jsend", "--wait-readers", "1"},
                                    world.Root() / "source", true);
  // Each line becomes an item, so these are the three that --count waits for. The leading sev, cat
  // and code are expected back as fields, not in MESSAGE.
  source.WriteStdin("sev=3 cat=7 code=12 Disk almost full\nsev=1 two\nlines\n");
  int rc = RunTail({"Jsend", "--to-journal", "--count", "3", "--wait-source", "10000"});
  if (rc == 125) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(rc, 0) << ReadAll(world.Root() / "tail.err");
  auto entries = Received();
  // Asserted, not just expected, since the entries are indexed below.
  ASSERT_EQ(entries.size(), 3u);
  const Entry& first = entries[0];
  const std::pair<const char*, const char*> expected[] = {
      {"MESSAGE", "Disk almost full"}, {"PRIORITY", "3"},         {"SYSLOG_IDENTIFIER", "Jsend"},
      {"CODE_FILE", "stdin"},          {"CODE_FUNC", "loupe-source"}, {"LOUPE_SOURCE", "Jsend"},
      {"LOUPE_SEVERITY", "3"},         {"LOUPE_CATEGORY", "7"},   {"LOUPE_CODE", "12"}};
  for (const auto& [name, value] : expected) {
    auto it = first.find(name);
    ASSERT_NE(it, first.end()) << name;
    EXPECT_EQ(it->second, value) << name;
  }
  // Severity 1 arrives as priority 6 while 3 stayed 3 above, so the severity is mapped, not
  // copied.
  EXPECT_EQ(entries[1].at("PRIORITY"), "6");
  EXPECT_EQ(entries[2].at("MESSAGE"), "lines");
}

TEST_F(ToJournal, AMachineWithoutAJournalIsSaidAtOnce) {
  ::close(socket_);
  // Keeps TearDown from closing the same descriptor twice.
  socket_ = -1;
  // Closing a bound socket leaves its file behind, so it is removed to make the journal's path
  // truly absent.
  fs::remove(journalDir_ / "socket");
  auto source = ChildProcess::Start(testing::BinDir() / "loupe-source", {"Jsend", "--wait-readers", "1"},
                                    world.Root() / "source", true);
  source.WriteStdin("lost on its way\n");
  // No --count here: the tool has to end by itself on the failed send, or RunTail would go on
  // waiting for it.
  int rc = RunTail({"Jsend", "--to-journal", "--wait-source", "10000"});
  if (rc == 125) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(rc, 1);
  EXPECT_NE(ReadAll(world.Root() / "tail.err").find("loupe-tail: this machine has no journal to send to"),
            std::string::npos)
      << ReadAll(world.Root() / "tail.err");
}

}  // namespace
}  // namespace kel::tools
