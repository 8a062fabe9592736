// kel-pipe-demo [--count N]: serves a numbered text message every 200 ms on \\.\pipe\KelDemo from a thread
// and prints each one as the client side of the same process reads it. Without --count it runs until
// interrupted.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/NamedPipe.h"
#include "platform/win/PipeName.h"
#include "platform/win/WinError.h"

namespace {

constexpr const char16_t* kPipe = u"\\\\.\\pipe\\KelDemo";

int Usage() {
  std::fprintf(stderr, "usage: kel-pipe-demo [--count N]\n");
  return 2;
}

std::string Clock() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from the same reading of the clock, so they cannot straddle a
  // second boundary. The remainder keeps the part below one second: 1234567 ms gives 567.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // The reentrant form fills the caller's struct rather than a shared one, which matters because
  // this runs on the writer thread.
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

// Writes message 1, 2, ... every 200 ms until count is reached (0: forever) or the reader goes away, then
// closes the pipe so the reader sees the end of the stream.
void Serve(HANDLE pipe, long count) {
  // The client has opened the pipe before this thread starts, so ConnectNamedPipe may return false
  // with ERROR_PIPE_CONNECTED. That means a reader is there, not a failure.
  if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
    auto next = std::chrono::steady_clock::now();
    for (long i = 1; count == 0 || i <= count; ++i) {
      std::string text = "message " + std::to_string(i) + " sent at " + Clock();
      DWORD written = 0;
      if (!WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) break;
      // The deadline moves on from the previous deadline, not from the present time, so the time
      // spent writing does not add up to drift.
      next += std::chrono::milliseconds(200);
      std::this_thread::sleep_until(next);
    }
  }
  CloseHandle(pipe);
}

}  // namespace

int main(int argc, char** argv) {
  long count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty()) continue;
    if (arg == "--count" && i + 1 < argc) {
      // Rewrites "--count 5" as "--count=5" so one branch parses both forms. A final --count
      // without a value skips this and ends in Usage.
      arg = std::string("--count=") + argv[++i];
    }
    if (arg.rfind("--count=", 0) == 0) {
      char* end = nullptr;
      count = std::strtol(arg.c_str() + 8, &end, 10);
      // "--count=5x" stops at the x, and "--count=" parses as 0; both are refused. Zero can't be
      // asked for, so it is free to mean forever.
      if (*end != 0 || count <= 0) return Usage();
    } else {
      return Usage();
    }
  }

  // The server end must exist before the client below can open the name, and both are opened
  // before the thread starts, so either failure can return without a join.
  HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   1, 4096, 4096, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "kel-pipe-demo: cannot create the pipe in %s (error %u)\n",
                 kel::win::PipeDirectory().c_str(), static_cast<unsigned>(GetLastError()));
    return 1;
  }
  HANDLE client = CreateFileW(kPipe, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (client == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "kel-pipe-demo: cannot open the pipe (error %u)\n", static_cast<unsigned>(GetLastError()));
    // No thread has the server handle yet, so it is closed here. Once the thread starts, Serve
    // closes it.
    CloseHandle(server);
    return 1;
  }
  std::fprintf(stderr, "kel-pipe-demo: reading \\\\.\\pipe\\KelDemo in %s%s\n", kel::win::PipeDirectory().c_str(),
               count ? "" : " (Ctrl-C to stop)");
  std::thread writer(Serve, server, count);

  char buffer[1024];
  DWORD read = 0;
  long received = 0;
  int status = 0;
  for (;;) {
    if (!ReadFile(client, buffer, sizeof buffer, &read, nullptr)) {
      DWORD e = GetLastError();
      // A broken pipe is the normal end, after Serve has closed its handle; other errors make the
      // exit status 1.
      if (e != ERROR_BROKEN_PIPE) {
        std::fprintf(stderr, "kel-pipe-demo: read failed (error %u)\n", static_cast<unsigned>(e));
        status = 1;
      }
      break;
    }
    ++received;
    // ReadFile adds no terminating zero, so the text is built from the byte count.
    std::printf("%s\n", std::string(buffer, read).c_str());
    // Without the flush, messages would sit in the buffer when stdout is not a terminal.
    std::fflush(stdout);
  }
  // Closing comes before the join: after a failed read the writer may still be sending, without
  // limit if count is 0, and it stops when its write fails for want of a reader.
  CloseHandle(client);
  writer.join();
  std::fprintf(stderr, "kel-pipe-demo: %ld messages received\n", received);
  return status;
}
