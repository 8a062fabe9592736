// Pipe messages through kel-pipe-relay over the stand-in for ssh (the relay in a local process: no network,
// no encryption), beside a local reader of the same pipe in the same run: the most messages a reader takes,
// and the latency at a steady rate. 300-byte messages carry their sequence number and publish time
// (CLOCK_MONOTONIC); the publisher is a pipe server whose writes wait for a slow reader, so nothing is lost.
//
//   bench_remote [--items N] [--rate R] [--latency-items M]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/WinError.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMessageBytes = 300;
constexpr const char16_t* kServed = u"\\\\.\\pipe\\KelLoupe_Bench";
constexpr const char16_t* kRemote = u"\\\\benchhost\\pipe\\KelLoupe_Bench";

struct Stamp {
  std::uint64_t sequence;
  std::int64_t publishedNs;
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Result {
  std::uint64_t received = 0;
  bool inOrder = true;
  double seconds = 0;
  std::vector<double> latencyUs;
  DWORD error = ERROR_SUCCESS;
  double Rate() const { return seconds > 0 ? received / seconds : 0; }
  double Percentile(double p) {
    if (latencyUs.empty()) return 0;
    std::sort(latencyUs.begin(), latencyUs.end());
    return latencyUs[std::min(latencyUs.size() - 1, static_cast<std::size_t>(p * latencyUs.size()))];
  }
};

// Serves one reader: items messages, paced at rate per second (0: as fast as the reader takes them).
void Publish(HANDLE server, std::uint64_t items, std::uint64_t rate) {
  if (!ConnectNamedPipe(server, nullptr)) return;
  char message[kMessageBytes] = {};
  Clock::time_point start = Clock::now();
  for (std::uint64_t i = 0; i < items; ++i) {
    if (rate) std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000ull / rate));
    Stamp s{i, NowNs()};
    std::memcpy(message, &s, sizeof s);
    DWORD n = 0;
    if (!WriteFile(server, message, sizeof message, &n, nullptr)) return;
  }
}

Result Run(const char16_t* path, std::uint64_t items, std::uint64_t rate) {
  Result r;
  HANDLE server = CreateNamedPipeW(kServed, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) {
    r.error = GetLastError();
    return r;
  }
  std::thread publisher(Publish, server, items, rate);
  HANDLE client = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    r.error = GetLastError();
    CloseHandle(server);
    publisher.join();
    return r;
  }
  r.latencyUs.reserve(items);
  char buffer[1024];
  Clock::time_point first{};
  for (std::uint64_t i = 0; i < items; ++i) {
    DWORD n = 0;
    if (!ReadFile(client, buffer, sizeof buffer, &n, nullptr)) {
      r.error = GetLastError();
      break;
    }
    Stamp s;
    std::memcpy(&s, buffer, sizeof s);
    if (i == 0) first = Clock::now();
    r.latencyUs.push_back((NowNs() - s.publishedNs) / 1000.0);
    r.inOrder = r.inOrder && s.sequence == i && n == kMessageBytes;
    ++r.received;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  CloseHandle(client);
  publisher.join();
  CloseHandle(server);
  return r;
}

void Print(const char* what, Result& r) {
  if (r.error != ERROR_SUCCESS) {
    std::printf("  %-26s failed with error %u after %llu messages\n", what, r.error,
                static_cast<unsigned long long>(r.received));
    return;
  }
  std::printf("  %-26s %9.0f messages/s over %.2f s%s   latency p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", what,
              r.Rate(), r.seconds, r.inOrder ? "" : " (OUT OF ORDER)", r.Percentile(0.50), r.Percentile(0.99),
              r.Percentile(1.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t items = 200000, rate = 10000, latencyItems = 30000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::uint64_t v = std::stoull(argv[i + 1]);
    if (a == "--items") items = v;
    else if (a == "--rate") rate = v;
    else if (a == "--latency-items") latencyItems = v;
  }
  // A world of its own: the stand-in runs the relay with the pipe folder of this world, as the far machine.
  char folder[] = "/tmp/kel-bench-remote.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  std::filesystem::path world = folder;
  setenv("KEL_PIPE_DIR", (world / "pipes").c_str(), 1);
  setenv("KEL_ERROR_LOG", (world / "errors.jsonl").c_str(), 1);
  setenv("KEL_TEST_REMOTE_WORLD", world.c_str(), 1);
  setenv("KEL_SSH", "'" KEL_STAND_IN_SSH "'", 1);  // split into words: quoted
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  setenv("KEL_REMOTE_RELAY", (self.parent_path() / "kel-pipe-relay").c_str(), 1);

  std::printf("300-byte messages, ReadFile per message; remote: through kel-pipe-relay over the stand-in for ssh\n");
  if (items) {
    std::printf("as fast as the reader takes them, %llu messages:\n", static_cast<unsigned long long>(items));
    Result local = Run(kServed, items, 0);
    Print("local pipe", local);
    Result remote = Run(kRemote, items, 0);
    Print("remote, through the relay", remote);
    if (local.Rate() > 0) std::printf("  remote / local: %.1f%%\n", 100.0 * remote.Rate() / local.Rate());
  }
  if (latencyItems) {
    std::printf("at %llu messages/s, %llu messages:\n", static_cast<unsigned long long>(rate),
                static_cast<unsigned long long>(latencyItems));
    Result local = Run(kServed, latencyItems, rate);
    Print("local pipe", local);
    Result remote = Run(kRemote, latencyItems, rate);
    Print("remote, through the relay", remote);
  }
  std::error_code ec;
  std::filesystem::remove_all(world, ec);
  return 0;
}
