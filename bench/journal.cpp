// The journal bridge's throughput, beside the journal's own reader on the same files in the same run:
//   bench_journal [ENTRIES]   (default 100,000)
// 1. systemd-journal-remote writes ENTRIES entries of a dozen fields each from an export stream;
// 2. journalctl --file F -o export reads them back (the baseline);
// 3. loupe-journal --file F serves them and loupe-tail --json watches them: entries per second into a monitor;
// 4. the same with loupe-tail --journal-export: items per second out in the export format.
// Needs systemd-journal-remote and journalctl; prints one line per figure.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a program with stdin and stdout on files (empty: /dev/null); returns the exit code.
int Run(const std::vector<std::string>& args, const fs::path& in = {}, const fs::path& out = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

std::string Program(const char* name) {
  for (const char* dir : {"/usr/lib/systemd/", "/lib/systemd/", "/usr/bin/", "/bin/"}) {
    if (fs::exists(std::string(dir) + name)) return std::string(dir) + name;
  }
  return {};
}

// Items and the watcher's own reports of items it could not keep (status lines of "Skipped N items").
struct Seen {
  std::size_t items = 0;
  std::uint64_t skipped = 0;
};
Seen Count(const fs::path& file) {
  std::ifstream in(file);
  Seen seen;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::size_t at = line.find("\"skipped\":");
    if (line.starts_with("{\"status\":true") && at != std::string::npos) {
      seen.skipped += std::strtoull(line.c_str() + at + 10, nullptr, 10);
    } else {
      ++seen.items;
    }
  }
  return seen;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::atol(argv[1]) : 100000;
  const std::string remote = Program("systemd-journal-remote"), journalctl = Program("journalctl");
  if (remote.empty() || journalctl.empty()) {
    std::printf("bench_journal: systemd-journal-remote and journalctl are needed (scripts/install-deps)\n");
    return 0;
  }
  kel::testing::PrivateWorld world;
  kel::testing::RegisterKitComponents({"libKelLoupe.so", "libKelLoupePoll.so"});
  const fs::path bin = kel::testing::BinDir();
  const fs::path stream = world.Root() / "in.export", file = world.Root() / "bench.journal";
  {
    std::ofstream out(stream, std::ios::binary);
    const long long t0 = 1767550000000000LL;
    for (long i = 0; i < entries; ++i) {
      out << "__REALTIME_TIMESTAMP=" << t0 + i * 10 << "\nMESSAGE=Request " << i << " served in " << i % 97
          << " ms\nPRIORITY=" << i % 8 << "\nSYSLOG_IDENTIFIER=webd\nSYSLOG_FACILITY=3\n_PID=" << 1000 + i % 7
          << "\n_UID=1000\n_GID=1000\n_COMM=webd\n_EXE=/usr/sbin/webd\n_HOSTNAME=alpha\n_TRANSPORT=journal\n"
          << "_SYSTEMD_UNIT=webd.service\nCODE_FILE=serve.c\nCODE_LINE=" << 100 + i % 50 << "\nCODE_FUNC=serve\n\n";
    }
  }
  auto started = Clock::now();
  if (Run({remote, "-o", file.string(), stream.string()}) != 0) {
    std::printf("bench_journal: systemd-journal-remote failed\n");
    return 1;
  }
  std::printf("systemd-journal-remote writing the file: %.0f entries/s\n", entries / Seconds(started));

  started = Clock::now();
  Run({journalctl, "--file", file.string(), "-o", "export"}, {}, world.Root() / "journalctl.export");
  const double baseline = entries / Seconds(started);
  std::printf("journalctl -o export of the file:        %.0f entries/s\n", baseline);

  auto bridge = [&](const std::string& name, const std::vector<std::string>& tailArgs, const fs::path& out) {
    pid_t source = Start({(bin / "loupe-journal").string(), name, "--file", file.string(), "--no-follow",
                          "--wait-readers", "1", "--queue", std::to_string(entries + 16)});
    std::vector<std::string> tail = {(bin / "loupe-tail").string(), name, "--wait-source", "10000"};
    tail.insert(tail.end(), tailArgs.begin(), tailArgs.end());
    auto begun = Clock::now();
    Run(tail, {}, out);
    double seconds = Seconds(begun);
    kill(source, SIGTERM);  // a watcher that could not start leaves the source waiting for its reader
    int status = 0;
    waitpid(source, &status, 0);
    return seconds;
  };
  double intoMonitor = bridge("BenchIn", {"--json"}, world.Root() / "tail.json");
  Seen seen = Count(world.Root() / "tail.json");
  std::printf("loupe-journal into a monitor (--json):    %.0f entries/s (%.2f of journalctl); %zu printed, %llu "
              "reported skipped by the watcher's own queue\n",
              entries / intoMonitor, entries / intoMonitor / baseline, seen.items,
              static_cast<unsigned long long>(seen.skipped));
  double exported = bridge("BenchOut", {"--journal-export"}, world.Root() / "tail.export");
  std::printf("loupe-tail --journal-export out:          %.0f items/s (%.2f of journalctl), %zu bytes\n",
              entries / exported, entries / exported / baseline,
              static_cast<std::size_t>(fs::exists(world.Root() / "tail.export") ? fs::file_size(world.Root() / "tail.export") : 0));
  return 0;
}
