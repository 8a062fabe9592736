// One 300-byte message per read, as a data pipe carries log items: the layer's ReadFile on a named pipe
// beside a bare recv on a socketpair, each with a writer thread; then the batched calls.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/File.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/PipeConnection.h"
#include "platform/win/PipeListener.h"

namespace {

constexpr std::size_t kMessage = 300;
constexpr const char16_t* kPipe = u"\\\\.\\pipe\\KelLoupe_Bench";

// A private pipe directory for the whole run, so the benchmark never touches the user's.
struct PrivatePipes {
  PrivatePipes() {
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a string rather
    // than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-pipes.XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("KEL_PIPE_DIR", (dir / "pipes").c_str(), 1);
  }
  ~PrivatePipes() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};
// A namespace-scope object is constructed before main and destroyed after it, so the variable is
// set before the first benchmark opens a pipe and the directory outlives the last one.
PrivatePipes g_pipes;

void BareRecv(benchmark::State& state) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries: each recv returns one 300-byte message even though
  // the buffer holds 1024, which matches the message-mode pipe.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // The writer sends exactly as many messages as the loop reads, so after a full run the reader is
  // not left waiting and no message remains to block the writer before the join.
  const auto total = state.max_iterations;
  std::thread writer([&] {
    char message[kMessage] = {'m'};
    for (benchmark::IterationCount i = 0; i < total; ++i)
      if (send(fds[1], message, sizeof message, MSG_NOSIGNAL) < 0) break;
  });
  char buffer[1024];
  for (auto _ : state) {
    ssize_t n = recv(fds[0], buffer, sizeof buffer, 0);
    benchmark::DoNotOptimize(n);
  }
  writer.join();
  close(fds[0]);
  close(fds[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareRecv)->UseRealTime();

void PipeReadFile(benchmark::State& state) {
  HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   1, 4096, 4096, 0, nullptr);
  HANDLE client = CreateFileW(kPipe, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE || !ConnectNamedPipe(server, nullptr)) {
    state.SkipWithError("pipe setup");
    return;
  }
  const auto total = state.max_iterations;
  std::thread writer([&] {
    char message[kMessage] = {'m'};
    DWORD written;
    for (benchmark::IterationCount i = 0; i < total; ++i)
      if (!WriteFile(server, message, sizeof message, &written, nullptr)) break;
  });
  char buffer[1024];
  DWORD read = 0;
  for (auto _ : state) {
    BOOL ok = ReadFile(client, buffer, sizeof buffer, &read, nullptr);
    benchmark::DoNotOptimize(ok);
  }
  writer.join();
  CloseHandle(client);
  CloseHandle(server);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PipeReadFile)->UseRealTime();

// One iteration is one batch of range(0) messages each way.
void PipeBatches(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  // The listener must exist before the client connects. Connect and Accept run one after the other
  // on this thread, so the setup relies on Connect returning before the connection is accepted.
  kel::win::PipeListener listener = kel::win::PipeListener::Bind(kPipe);
  kel::win::PipeConnection client = kel::win::PipeConnection::Connect(kPipe);
  DWORD error;
  kel::win::PipeConnection server = listener.Accept(&error);
  if (!server.IsOpen() || !client.IsOpen()) {
    state.SkipWithError("pipe setup");
    return;
  }
  // Counted in messages, not batches: 100 iterations with a batch of 8 make 800.
  const auto total = static_cast<std::size_t>(state.max_iterations) * batch;
  std::thread writer([&] {
    std::vector<char> bytes(kMessage * batch, 'm');
    std::vector<kel::win::PipeData> messages(batch);
    for (std::size_t i = 0; i < batch; ++i) messages[i] = {bytes.data() + i * kMessage, kMessage};
    for (std::size_t done = 0; done < total;) {
      std::size_t sent = 0;
      // WriteMany may take fewer messages than offered, so progress follows sent. With a batch of
      // 32 and a total of 64, a first call that sends 20 leaves 44, the next offers 32 and, if all
      // go, the last offers 12. Starting again at the first message is fine because all have the
      // same content.
      std::size_t n = std::min(batch, total - done);
      if (server.WriteMany({messages.data(), n}, &sent) != 0) break;
      done += sent;
    }
  });
  std::vector<char> storage(1024 * batch);
  std::vector<kel::win::PipeMessage> slots(batch);
  std::size_t received = 0;
  for (auto _ : state) {
    // Take a whole batch's worth, however the calls split it.
    for (std::size_t got = 0; got < batch;) {
      // The slots are set up afresh for each call and start again at the front of storage; the
      // messages there have already been counted. With a batch of 32 and 20 received, 12 slots are
      // offered, so a call cannot take messages beyond this iteration's batch.
      for (std::size_t i = 0; i < batch - got; ++i) slots[i] = {storage.data() + i * 1024, 1024};
      std::size_t count = 0;
      if (client.ReadMany({slots.data(), batch - got}, &count) != 0) break;
      got += count;
      received += count;
    }
  }
  writer.join();
  // Counts the messages actually received, since one iteration here stands for a whole batch.
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
}
BENCHMARK(PipeBatches)->Arg(8)->Arg(32)->Arg(64)->UseRealTime();

// The kit's shape: a source writes single messages, the reader takes what is waiting in one call.
void PipeWriteFileReadMany(benchmark::State& state) {
  constexpr std::size_t kSlots = 32;
  kel::win::PipeListener listener = kel::win::PipeListener::Bind(kPipe);
  kel::win::PipeConnection client = kel::win::PipeConnection::Connect(kPipe);
  DWORD error;
  kel::win::PipeConnection server = listener.Accept(&error);
  const auto total = static_cast<std::size_t>(state.max_iterations);
  std::thread writer([&] {
    char message[kMessage] = {'m'};
    for (std::size_t i = 0; i < total; ++i)
      if (server.Write(message, sizeof message) != 0) break;
  });
  std::vector<char> storage(1024 * kSlots);
  kel::win::PipeMessage slots[kSlots];
  std::size_t pending = 0;  // messages already received but not yet counted as iterations
  for (auto _ : state) {
    if (pending == 0) {
      for (std::size_t i = 0; i < kSlots; ++i) slots[i] = {storage.data() + i * 1024, 1024};
      // If this call returns 5 messages, this iteration and the next four only count pending down
      // to 0, and the one after them reads again.
      if (client.ReadMany(slots, &pending) != 0) break;
    }
    --pending;
  }
  writer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PipeWriteFileReadMany)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
