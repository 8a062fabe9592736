// The viewer at speed: a real loupe-source publishes --rate items a second for --seconds into the viewer's
// main window (the same frmMain the program shows, on this thread's event loop, offscreen unless
// QT_QPA_PLATFORM says otherwise). Measured per list size: how late a 10 ms timer on the GUI thread fires
// (p50, p99, max), the process's CPU use while the stream runs (the monitor's threads included), and whether
// the CSV log holds every item, in order.
//
//   bench_viewer [--rate N] [--seconds N] [--display-cnt N ...]   (default: 10000 items/s, 20 s, 750 and 30000)
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LoupeView/PlatformBridge.h"
#include "LoupeView/frmMain.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"

namespace {

namespace fs = std::filesystem;
using kel::testing::ChildProcess;

struct Options {
  int rate = 10000;
  int seconds = 20;
  std::vector<int> displayCounts;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())))];
}

// Follows the CSV log as it grows: lines so far, and whether the demo's sequence numbers (Parameter1, the
// eighth field with the default columns) ran 0, 1, 2, ... without a gap. The source keeps publishing past the
// measured items, so none of them is caught in its queue when it ends.
class LogFollower {
 public:
  explicit LogFollower(QString path) : file_(std::move(path)) {}
  void Poll() {
    if (!file_.isOpen() && !file_.open(QIODevice::ReadOnly)) return;
    pending_ += file_.readAll();
    qsizetype end;
    while ((end = pending_.indexOf('\n')) >= 0) {
      QByteArray line = pending_.left(end);
      pending_.remove(0, end + 1);
      if (header_) {
        header_ = false;
        continue;
      }
      QList<QByteArray> fields = line.split(',');
      bool ok = false;
      long long seq = fields.size() > 7 ? fields[7].toLongLong(&ok) : -1;
      if (!ok || seq != lines_) inOrder_ = false;
      ++lines_;
    }
  }
  long long Lines() const { return lines_; }
  bool InOrder() const { return inOrder_; }

 private:
  QFile file_;
  QByteArray pending_;
  bool header_ = true;
  long long lines_ = 0;
  bool inOrder_ = true;
};

void Run(const Options& o, int displayCnt, const kel::testing::PrivateWorld& world) {
  const long long total = static_cast<long long>(o.rate) * o.seconds;
  const std::string name = "Bench" + std::to_string(displayCnt);
  ChildProcess source = ChildProcess::Start(
      kel::testing::BinDir() / "loupe-source",
      {name, "--demo", std::to_string(o.rate), "--wait-readers", "1"},
      world.Root() / name);
  if (!kel::testing::WaitUntil([&] { return ReadAll(world.Root() / (name + ".err")).find("serving") != std::string::npos; })) {
    std::printf("loupe-source did not start: %s\n", ReadAll(world.Root() / (name + ".err")).c_str());
    return;
  }
  kel::view::frmMain window;
  window.resize(1000, 700);
  window.show();
  kel::view::ViewerState& state = window.State();
  kel::view::ResetData(&state.config);
  state.config.server = QStringLiteral(".");
  state.config.source = QString::fromStdString(name);
  state.displayCnt = static_cast<qint16>(displayCnt);
  if (!window.StartMonitoring()) return;
  LogFollower log(window.Log().Path());

  std::vector<double> lateness;
  lateness.reserve(static_cast<std::size_t>(o.seconds) * 120);
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    lateness.push_back(std::max(0.0, double(now - last) / 1e6 - 10.0));
    last = now;
  });
  double cpuStart = CpuSeconds();
  qint64 wallStart = clock.elapsed();
  tick.start(10);
  const qint64 deadline = wallStart + (o.seconds + 20) * 1000LL;
  // The log is read ten times a second, so reading it costs the measured loop little.
  QTimer follow;
  QObject::connect(&follow, &QTimer::timeout, [&] { log.Poll(); });
  follow.start(100);
  // The overload with a time bound ignores WaitForMoreEvents and never sleeps; the timers above wake this one.
  while (log.Lines() < total && clock.elapsed() < deadline) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  follow.stop();
  tick.stop();
  double cpu = CpuSeconds() - cpuStart;
  double wall = double(clock.elapsed() - wallStart) / 1000.0;
  int rows = window.Model().rowCount();
  window.StopMonitoring();
  log.Poll();
  std::printf("DisplayCnt %5d: %lld of %lld items in the CSV log%s in %.1f s; timer lateness p50 %.2f ms, "
              "p99 %.2f ms, max %.2f ms (%zu ticks); CPU %.0f%% of one core; %d rows shown at the end\n",
              displayCnt, log.Lines(), total, log.InOrder() ? ", in order" : ", OUT OF ORDER OR WITH GAPS", wall,
              Percentile(lateness, 0.5), Percentile(lateness, 0.99), Percentile(lateness, 1.0), lateness.size(),
              100.0 * cpu / wall, rows);
  if (log.Lines() < total) {
    std::printf("  the stream ended early; source: %s  error log: %s\n", ReadAll(world.Root() / (name + ".err")).c_str(),
                ReadAll(world.ErrorLog()).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (arg == "--rate") o.rate = value;
    else if (arg == "--seconds") o.seconds = value;
    else if (arg == "--display-cnt") o.displayCounts.push_back(value);
  }
  if (o.displayCounts.empty()) o.displayCounts = {750, 30000};

  kel::testing::PrivateWorld world;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    fs::path folder = world.Root() / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    setenv(name, folder.c_str(), 1);
  }
  setenv("QT_QPA_PLATFORM", std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("LoupeView"));
  kel::view::GuiApartment apartment;
  kel::view::MessagePump pump;
  kel::testing::RegisterKitComponents({"libKelLoupe.so"});
  std::printf("%d items/s for %d s from loupe-source into the viewer (platform %s)\n", o.rate, o.seconds,
              qUtf8Printable(QGuiApplication::platformName()));
  for (int displayCnt : o.displayCounts) Run(o, displayCnt, world);
  return 0;
}
