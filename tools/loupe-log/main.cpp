// loupe-log: calls the test logger from the command line, as a script would (see kLogUsage).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/Apartment.h"
#include "platform/com/HResult.h"
#include "platform/win/Text.h"
#include "tools/cli/CommandLine.h"
#include "tools/loupe-log/LogCommand.h"
#include "tools/loupe-log/LoggerClient.h"

namespace {

using namespace kel;
using namespace kel::tools;
using Clock = std::chrono::steady_clock;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // a call that failed
constexpr int kExitNoLogger = 2;  // as a usage error: nothing could be called
constexpr auto kQuietRun = std::chrono::seconds(2);  // shorter runs print no progress

// Prints one line to stderr and hands status back, so that a caller can report and return in one
// statement. The brackets are left out when there is no further text.
int Fail(int status, const std::string& what, HRESULT hr, const std::string& why) {
  std::string line = "loupe-log: " + what + ": " + DescribeHResult(hr);
  if (!why.empty()) line += " (" + why + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  return status;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Makes the calls, paced to the rate when one is given; progress once a second after the first two.
int Run(LoggerClient& client, const LogCommand& c) {
  const std::string method = ToUtf8(MethodName(c.method));
  const Clock::time_point start = Clock::now();
  // Progress is held back until the quiet time has passed, so a short run prints nothing but a
  // failure.
  Clock::time_point nextProgress = start + kQuietRun;
  for (std::uint64_t i = 0; i < c.repeat; ++i) {
    if (c.rate) {
      // Each call's time is counted from start, not from the call before, so delays do not add up.
      // At 12.5 a second, the call with i = 5 is due 0.4 s after start. A time already past does
      // not sleep, so a late run catches up.
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(static_cast<double>(i) / *c.rate)));
    }
    std::string why;
    HRESULT hr = client.Call(c, &why);
    std::string which = c.repeat > 1 ? " (call " + std::to_string(i + 1) + " of " + std::to_string(c.repeat) + ")" : "";
    // The first failure ends the run; the remaining calls are not made.
    if (FAILED(hr)) return Fail(kExitFailed, method + " failed" + which, hr, why);
    // S_FALSE is a success code, so FAILED does not catch it.
    if (hr == S_FALSE) return Fail(kExitFailed, method + " logged nothing" + which, hr, "the item was not taken");
    Clock::time_point now = Clock::now();
    if (now >= nextProgress) {
      std::fprintf(stderr, "loupe-log: %llu of %llu calls, %.0f a second\n", static_cast<unsigned long long>(i + 1),
                   static_cast<unsigned long long>(c.repeat), static_cast<double>(i + 1) / Seconds(now - start));
      // Counted from now, so one slow call leads to one progress line, not a burst to make up for
      // those missed.
      nextProgress = now + std::chrono::seconds(1);
    }
  }
  Clock::duration took = Clock::now() - start;
  // Besides keeping short runs quiet, this keeps the division below away from a zero time.
  if (took >= kQuietRun) {
    std::fprintf(stderr, "loupe-log: %llu calls in %.1f s, %.0f a second\n", static_cast<unsigned long long>(c.repeat),
                 Seconds(took), static_cast<double>(c.repeat) / Seconds(took));
  }
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto command = ParseLogCommand(cli::Arguments(argc, argv, kLogValueOptions), &why);
  if (!command) return cli::UsageError("loupe-log", why, kLogUsage);
  // Help and version are answered before COM is started, so they need neither a bus nor a
  // registered logger.
  if (command->help) return cli::PrintHelp("loupe-log", kLogUsage);
  if (command->version) return cli::PrintVersion("loupe-log");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return Fail(kExitNoLogger, "CoInitializeEx", hr, "");
  int status = kExitDone;
  {
    // The inner scope releases the client's interface pointers before CoUninitialize, which must
    // come after the last of them is gone.
    LoggerClient client;
    std::string detail;
    hr = client.Create(*command, &why, &detail);
    // Create failing gives 2, a failed call gives 1. The status is kept, not returned here, so
    // that CoUninitialize still runs.
    status = FAILED(hr) ? Fail(kExitNoLogger, why, hr, detail) : Run(client, *command);
  }
  CoUninitialize();
  return status;
}
