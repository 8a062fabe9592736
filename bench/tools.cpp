// What the tools' input costs: time linear in what is read or printed, and next to no CPU for a paced demo.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outside/KelServiceManager/ErrorLogFile.h"
#include "tools/kel-errors/ErrorLogReader.h"
#include "tools/loupe-source/LineReader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One line of state.range(0) MiB without a line end until the last byte, fed in 64 KiB reads as loupe-source
// reads standard input: the time per byte stays the same however long the line grows.
void BM_OverLongLine(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  std::string chunk(64 * 1024, 'x');
  for (auto _ : state) {
    kel::tools::LineReader reader;
    std::size_t lines = 0;
    auto take = [&](const kel::tools::LineReader::Line&) { return ++lines, true; };
    for (std::size_t fed = 0; fed < total; fed += chunk.size()) reader.Feed(chunk, take);
    reader.Feed("\n", take);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_OverLongLine)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

// A log of 400,000 records of about 250 bytes (100 MB) in four rotated files; kel-errors -n N reads the
// newest N: the time per record printed stays the same whatever N is.
// Made once, removed at exit.
struct BigLogFile {
  fs::path folder, log;
  BigLogFile() {
    const char* tmp = std::getenv("TMPDIR");
    folder = fs::path(tmp && *tmp ? tmp : "/tmp") / ("kel-bench-log-" + std::to_string(getpid()));
    fs::create_directories(folder);
    log = folder / "errors.jsonl";
    std::string record(240, 'p');
    for (int part = kel::errorlog::kRotatedLogFiles; part >= 0; --part) {
      std::ofstream out(kel::errorlog::RotatedLogPath(log, part), std::ios::binary);
      for (int i = 0; i < 100000; ++i) out << "{\"n\":" << i << ",\"pad\":\"" << record << "\"}\n";
    }
  }
  ~BigLogFile() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

const fs::path& BigLog() {
  static const BigLogFile file;
  return file.log;
}

void BM_NewestRecords(benchmark::State& state) {
  const fs::path& log = BigLog();
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> lines;
    kel::errorlog::NewestLines(log, count, &lines);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_NewestRecords)->Arg(1000)->Arg(40000)->Arg(160000)->Arg(400000)->Unit(benchmark::kMillisecond);

// loupe-source --demo RATE for 2 s with nobody reading: the CPU it takes (user + system) per second of run.
void BM_DemoSourceCpu(benchmark::State& state) {
  const auto rate = state.range(0);
  fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "loupe-source";
  double cpuSeconds = 0;
  for (auto _ : state) {
    std::vector<std::string> args = {program.string(), "BenchDemo" + std::to_string(rate), "--demo",
                                     std::to_string(rate), "--count", std::to_string(2 * rate)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start loupe-source");
      break;
    }
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    cpuSeconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  state.counters["cpu_percent"] = benchmark::Counter(100 * cpuSeconds / (2.0 * static_cast<double>(state.iterations())));
}
BENCHMARK(BM_DemoSourceCpu)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
