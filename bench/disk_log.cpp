// The viewer's disk log on a long run: --items items (default 1,000,000) written through DiskLog in each
// format, the process's resident memory printed every tenth of the run and at close, and the time per item.
// A log that keeps what it has written in memory grows with the run; one that writes through stays flat.
//
//   bench_disk_log [--items N]
#include <unistd.h>

#include <QDateTime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "LoupeView/DiskLog.h"
#include "platform/testing/PrivateWorld.h"

namespace {

using kel::view::DiskLog;
using kel::view::LogRecord;
using kel::view::ViewerConfiguration;

// Resident memory now, in MiB.
double ResidentMiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void Run(const QString& format, long items, const QString& folder) {
  ViewerConfiguration config;
  kel::view::ResetData(&config);
  config.server = QStringLiteral(".");
  config.source = QStringLiteral("Bench");
  config.logFormat = format;
  LogRecord record;
  record.time = QDateTime::currentDateTime();
  record.severity = 2;
  record.functionName = QStringLiteral("CWorker::Run");
  record.parameters = {QStringLiteral("0"), QStringLiteral("alpha")};
  DiskLog log;
  if (auto failure = log.Open(config, folder, QDateTime::currentDateTime())) {
    std::fprintf(stderr, "bench_disk_log: %s\n", failure->toUtf8().constData());
    std::exit(1);
  }
  std::printf("%s: resident MiB at 0", format.toUtf8().constData());
  double start = ResidentMiB();
  std::printf(" %.1f", start);
  auto begin = std::chrono::steady_clock::now();
  for (long n = 1; n <= items; ++n) {
    record.description = QStringLiteral("item %1 of the long run").arg(n);
    record.parameters[0] = QString::number(n);
    if (auto failure = log.Write(record)) {
      std::fprintf(stderr, "bench_disk_log: %s\n", failure->toUtf8().constData());
      std::exit(1);
    }
    if (n % (items / 10 > 0 ? items / 10 : 1) == 0) std::printf(", %ld0%% %.1f", n * 10 / items, ResidentMiB());
  }
  if (auto failure = log.Close()) {
    std::fprintf(stderr, "bench_disk_log: %s\n", failure->toUtf8().constData());
    std::exit(1);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf(", after close %.1f\n  growth %.1f MiB; %.2f us per item (close included)\n", ResidentMiB(),
              ResidentMiB() - start, seconds * 1e6 / double(items));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long items = 1000000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--items") == 0 && i + 1 < argc) {
      items = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_disk_log [--items N]\n");
      return 2;
    }
  }
  if (items < 1) items = 1;
  kel::testing::PrivateWorld world;
  QString folder = QString::fromStdString(world.Root().string());
  Run(kel::view::kLogFormatXml, items, folder);
  Run(kel::view::kLogFormatCsv, items, folder);
  return 0;
}
