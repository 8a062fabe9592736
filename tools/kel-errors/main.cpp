// kel-errors: shows the newest records of the error log, so a user can see why a binding or a thread failed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/kel-errors/ErrorLogReader.h"
#include "outside/KelServiceManager/ErrorLogFile.h"
#include "tools/kel-errors/RecordText.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage(FILE* to) {
  std::fprintf(to,
               "usage: kel-errors [-n COUNT] [--json] [--follow] [--file PATH]\n"
               "Prints the newest COUNT (default 10) records of the error log, oldest first.\n"
               "  --json     print the records as they are stored, one JSON object per line\n"
               "  --follow   keep running and print new records as they are written\n"
               "  --file     read PATH instead of $KEL_ERROR_LOG or $XDG_STATE_HOME/kel/errors.jsonl\n");
  return to == stdout ? 0 : 2;
}

void Print(const std::string& line, bool json) {
  if (json) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  } else {
    std::string text = kel::errorlog::RecordToText(line);
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 10;
  bool json = false;
  bool follow = false;
  std::filesystem::path file = kel::errorlog::ErrorLogPath();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--follow" || arg == "-f") {
      follow = true;
    } else if ((arg == "-n" || arg == "--count") && i + 1 < argc) {
      char* end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (!end || *end || n < 0) return Usage(stderr);
      count = static_cast<std::size_t>(n);
    } else if (arg == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      return Usage(stdout);
    } else {
      return Usage(stderr);
    }
  }

  std::error_code ec;
  if (!follow && !std::filesystem::exists(file, ec)) {
    std::fprintf(stderr, "kel-errors: no error log at %s (nothing has been reported)\n", file.c_str());
    return 0;
  }
  unsigned long long end = 0;
  auto newest = kel::errorlog::NewestLines(file, count, &end);
  kel::errorlog::LogFollower follower(file, end);  // goes on right after the last line shown
  bool first = true;
  for (const std::string& line : newest) {
    if (!json && !first) std::fputc('\n', stdout);
    Print(line, json);
    first = false;
  }
  std::fflush(stdout);
  if (!follow) return 0;

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  while (!g_stop) {
    for (const std::string& line : follower.Poll()) {
      if (!json && !first) std::fputc('\n', stdout);
      Print(line, json);
      first = false;
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
