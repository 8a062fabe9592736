/*
 * Carries out one benchmark run from the receiving side. It starts this program again as the
 * publisher, takes the items either directly from a socket or through a bound monitor whose sinks
 * are called while this thread pumps messages, and condenses the outcome into a RunResult. Both
 * ways feed the same tally, which checks the order, keeps latencies and sends the acknowledgements
 * the publisher depends on. The private registry and pipe directory, and the registration of the
 * components, also live here; the monitor needs them in place before it is bound.
 */
#include "bench/inproc_receiver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/com/Activation.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ConnectionPoint.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Moniker.h"
#include "platform/com/Object.h"
#include "bench/inproc_protocol.h"
#include "interfaces/KelLoupe.h"
#include "interfaces/KelLoupeEventSink.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/testing/KitComponents.h"
#include "platform/win/MessageQueue.h"

namespace kel::bench {
namespace fs = std::filesystem;

BenchWorld::BenchWorld() {
  std::string pattern = (fs::temp_directory_path() / "kel-inproc-XXXXXX").string();
  // mkdtemp replaces the X characters in pattern itself, so root_ is assigned after it.
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  root_ = pattern;
  fs::create_directories(root_ / "pipes");
  fs::permissions(root_ / "pipes", fs::perms::owner_all, fs::perm_options::replace);  // the layer insists on 0700
  fs::create_directories(root_ / "tmp");
  // The publisher inherits these variables when it is spawned, so both processes work with the
  // same registry and pipe directory. They have to be set before a component looks them up.
  setenv("KEL_REGISTRY", (root_ / "registry.db").c_str(), 1);
  setenv("KEL_PIPE_DIR", (root_ / "pipes").c_str(), 1);
  setenv("KEL_ERROR_LOG", ErrorLog().c_str(), 1);
  setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
}

BenchWorld::~BenchWorld() {
  // Passing an error_code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

bool RegisterKitComponents() {
  fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  std::vector<std::string> names = kel::testing::KitComponentFiles();
  names.push_back("libKelLoupe.so");
  for (const std::string& name : names) {
    std::string path = (bin / name).string();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept loaded, as activation shares it
    // A library that does not load and one without the entry point both leave reg null and are
    // reported as E_FAIL.
    auto reg = library ? reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllRegisterServer")) : nullptr;
    HRESULT hr = reg ? reg() : E_FAIL;
    if (FAILED(hr)) {
      std::fprintf(stderr, "cannot register %s: %s (0x%08x)\n", path.c_str(), library ? "" : dlerror(),
                   static_cast<unsigned>(hr));
      return false;
    }
  }
  return true;
}

std::uint64_t ResidentKb() {
  std::ifstream in("/proc/self/status");
  // The value follows the six characters of "VmRSS:"; strtoull skips the blanks and stops at the
  // unit. Without such a line the result is 0.
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

namespace {

// What the reader has seen; updated on the reading thread only.
struct Tally {
  std::uint64_t expected = 0;
  std::uint64_t count = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t firstNs = 0;
  std::uint64_t lastNs = 0;
  std::uint64_t rssEvery = 0;
  bool keepLatencies = false;
  std::vector<std::uint64_t> latencies;
  int ctl = -1;
  bool ackFailed = false;

  // Returns true once the last expected item has arrived.
  bool Record(std::uint64_t seq, std::uint64_t publishedNs) {
    // Read before anything else, so the tally's own work does not count towards this item's
    // latency.
    std::uint64_t now = NowNs();
    if (count == 0) firstNs = now;
    lastNs = now;
    // Compared with the position, not with the previous number. If item 5 is lost, item 6 arrives
    // when count is 5, and it and every later one in sequence count as out of order.
    if (seq != count) ++outOfOrder;
    ++count;
    // CLOCK_MONOTONIC is common to the processes of one machine, so a time stamped by the
    // publisher can be subtracted directly.
    if (keepLatencies) latencies.push_back(now - publishedNs);
    // For 200 items this acknowledges at 64, 128, 192 and 200. The last one is needed because the
    // publisher waits until the full number is acknowledged. A failed send is only noted here, and
    // RunOnce reports it.
    if ((count % kAckEvery == 0 || count == expected) && !SendCtl(ctl, {CtlKind::Ack, count})) ackFailed = true;
    if (rssEvery && count % rssEvery == 0)
      std::printf("  %11llu items  RSS %6llu kB\n", static_cast<unsigned long long>(count),
                  static_cast<unsigned long long>(ResidentKb()));
    return count == expected;
  }
};

// The smallest sink: reads each item's stamp from the description and counts it (when it has the tally);
// no filter.
class CountingSink final : public loupe::KelLoupeEventSink<CountingSink> {
 public:
  // Set on the first sink alone. Further sinks do the same fetching and parsing, so their cost is
  // measured, but each item is counted once.
  Tally* tally = nullptr;

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id == DISPID_OnGetFilter) {
      if (result) VariantInit(result);  // VT_EMPTY: every item
      return S_OK;
    }
    if (id != DISPID_OnReceiveLogItem) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    ComPtr<IKelLoupeLogItem> item;
    if (FAILED(params->rgvarg[0].pdispVal->QueryInterface(IID_PPV_ARGS(item.Put())))) return E_NOINTERFACE;
    Bstr description;
    // The text must reach the last time digit, 23 + 16 = 39 characters, before it is parsed at
    // fixed positions.
    if (FAILED(item->get_Description(description.Put())) || description.View().size() < kTimeChar + kHexDigits)
      return E_UNEXPECTED;
    const char16_t* text = description.get();
    std::uint64_t seq = ParseHex(text + kSeqChar), publishedNs = ParseHex(text + kTimeChar);
    // The quit message goes to the calling thread's queue, so this has to run on the thread inside
    // PumpUntilDone.
    if (tally && tally->Record(seq, publishedNs)) PostQuitMessage(0);
    return S_OK;
  }
};

// Receive time-outs: a stalled run fails instead of hanging.
void SetReceiveTimeout(int fd, int seconds) {
  timeval t{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

// Owns the child process and this side's descriptors, so every return from RunOnce cleans up.
struct Publisher {
  pid_t pid = -1;
  int ctl = -1;
  int data = -1;  // bare mode: the reading end

  ~Publisher() {
    // Closed before the wait, because the publisher's final loop ends when it sees the control
    // socket close.
    if (ctl >= 0) close(ctl);
    if (data >= 0) close(data);
    if (pid > 0) {
      int status = 0;
      // Polls for about 2 s (200 times 10 ms) before the child is killed.
      for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
      // Once the loop has reaped the child, this call returns -1 and not 0, so no signal goes to a
      // process id that is no longer ours.
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
  }
};

bool Spawn(const std::string& self, const RunOptions& o, Publisher* p) {
  int ctl[2], data[2] = {-1, -1};
  // SOCK_SEQPACKET keeps message boundaries, so one recv returns one control message or one item,
  // and it still reports a closed peer.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ctl) != 0) return false;
  const bool bare = o.reader == Reader::Bare;
  if (bare && socketpair(AF_UNIX, SOCK_SEQPACKET, 0, data) != 0) return false;
  // The child must not keep this end across exec: holding its own peer open, it would not see the
  // socket close. The other end stays inheritable, and its number is passed as an argument.
  fcntl(ctl[0], F_SETFD, FD_CLOEXEC);
  if (bare) fcntl(data[0], F_SETFD, FD_CLOEXEC);

  std::vector<std::string> args = {self, "--publisher", bare ? "bare" : "source", "--ctl", std::to_string(ctl[1]),
                                   "--items", std::to_string(o.items), "--rate", std::to_string(o.rate)};
  if (bare) {
    args.push_back("--data");
    args.push_back(std::to_string(data[1]));
  }
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until execv has run.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    execv(self.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // With the parent's copies of the child's ends closed, the death of the publisher shows up as a
  // closed socket.
  close(ctl[1]);
  if (bare) close(data[1]);
  // Handed over before the fork result is tested, so the destructor closes the descriptors even
  // when no child was started.
  p->pid = pid;
  p->ctl = ctl[0];
  p->data = data[0];
  if (pid < 0) return false;
  SetReceiveTimeout(p->ctl, 20);
  return true;
}

HRESULT Bind(const std::u16string& displayName, ComPtr<IKelLoupe>* monitor) {
  return CoGetObject(displayName.c_str(), nullptr, IID_PPV_ARGS(monitor->Put()));
}

// The pump's watchdog: a run that makes no progress for this long is reported, not waited on for ever.
constexpr int kStallSeconds = 10;
struct Watchdog {
  // The state is static because a timer callback receives no pointer of the caller's.
  // PumpUntilDone resets it for each run.
  static inline Tally* tally = nullptr;
  static inline std::uint64_t lastCount = 0;
  static inline int idleTicks = 0;
  static inline bool fired = false;
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (tally->count != lastCount) {
      lastCount = tally->count;
      idleTicks = 0;
      return;
    }
    // The timer ticks every 500 ms, so 20 idle ticks make 10 s. The factor 2 and the timer period
    // must change together.
    if (++idleTicks >= 2 * kStallSeconds) {
      fired = true;
      PostQuitMessage(1);
    }
  }
};

// Pumps this thread's messages until the sink has every item or the watchdog gives up.
void PumpUntilDone(Tally* tally) {
  Watchdog::tally = tally;
  Watchdog::lastCount = 0;
  Watchdog::idleTicks = 0;
  Watchdog::fired = false;
  // A timer without a window is dispatched by the loop below, so Tick runs on the same thread as
  // that loop and can read the tally without a lock.
  UINT_PTR timer = SetTimer(nullptr, 0, 500, &Watchdog::Tick);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  KillTimer(nullptr, timer);
}

bool ReadBare(int fd, std::size_t offset, Tally* tally) {
  SetReceiveTimeout(fd, kStallSeconds);
  unsigned char buffer[1024];
  const unsigned char* seqAt = buffer + offset + 2 * kSeqChar;
  const unsigned char* timeAt = buffer + offset + 2 * kTimeChar;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A time-out (-1), a closed socket (0) and an item of another size all end the run as
    // incomplete.
    if (n != static_cast<ssize_t>(kItemBytes)) return false;
    if (tally->Record(ParseHexBytes(seqAt), ParseHexBytes(timeAt))) return true;
  }
}

}  // namespace

RunResult RunOnce(const std::string& self, const RunOptions& o) {
  RunResult r;
  Tally tally;
  tally.expected = o.items;
  tally.rssEvery = o.rssEvery;
  tally.keepLatencies = o.keepLatencies;
  // Reserved up front so that growing the vector does not disturb the measurement.
  if (o.keepLatencies) tally.latencies.reserve(o.items);

  // Declared outside the monitor's scope, so the monitor is released before the control socket
  // closes, on early returns too.
  Publisher p;
  if (!Spawn(self, o, &p)) {
    r.failure = "cannot start the publisher";
    return r;
  }
  tally.ctl = p.ctl;
  CtlMessage hello{};
  if (!RecvCtl(p.ctl, &hello) || hello.kind != CtlKind::Hello || hello.b != kItemBytes) {
    r.failure = "the publisher did not start";
    return r;
  }

  bool complete = false;
  ThreadTimes cpuStart;
  if (o.reader == Reader::Bare) {
    cpuStart = ThreadTimes::Now();
    if (!SendCtl(p.ctl, {CtlKind::Go})) {
      r.failure = "the publisher went away";
      return r;
    }
    complete = ReadBare(p.data, hello.a, &tally);
    r.receiverCpu = ThreadTimes::Now().Since(cpuStart);
  } else {
    ComPtr<IKelLoupe> monitor;
    // The name ends in the source name that the publisher gives its LogSource.
    HRESULT hr = Bind(u"KelLoupeDll://./App", &monitor);
    if (FAILED(hr)) {
      char text[64];
      std::snprintf(text, sizeof text, "binding failed: 0x%08x", static_cast<unsigned>(hr));
      r.failure = text;
      return r;
    }
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    if (FAILED(monitor->QueryInterface(IID_PPV_ARGS(container.Put()))) ||
        FAILED(container->FindConnectionPoint(DIID__IKelLoupeEvents, point.Put()))) {
      r.failure = "cannot find the connection point";
      return r;
    }
    std::vector<DWORD> cookies;
    for (int i = 0; i < std::max(o.sinks, 1); ++i) {
      ComPtr<CountingSink> sink;
      com::MakeObject(&sink);
      if (i == 0) sink->tally = &tally;
      DWORD cookie = 0;
      if (FAILED(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie))) {
        r.failure = "cannot advise the sink";
        return r;
      }
      cookies.push_back(cookie);
    }
    // Taken after binding and advising but before Go, so set-up is left out and the first item is
    // included.
    cpuStart = ThreadTimes::Now();
    if (!SendCtl(p.ctl, {CtlKind::Go})) {
      r.failure = "the publisher went away";
      return r;
    }
    PumpUntilDone(&tally);
    r.receiverCpu = ThreadTimes::Now().Since(cpuStart);
    // The pump can also end through the watchdog or a failed GetMessageW, so the count is checked
    // as well.
    complete = tally.count == tally.expected && !Watchdog::fired;
    for (DWORD cookie : cookies) point->Unadvise(cookie);
    point = nullptr;
    container = nullptr;
    monitor = nullptr;  // stops the monitor: its reader and delivery threads end here
  }

  r.received = tally.count;
  r.outOfOrder = tally.outOfOrder;
  // Measured from the first arrival to the last, so the wait for the publisher to begin is not
  // included.
  r.seconds = static_cast<double>(tally.lastNs - tally.firstNs) / 1e9;
  r.latenciesNs = std::move(tally.latencies);
  CtlMessage done{};
  // The publisher sends Done after its last acknowledgement, so waiting for it in an incomplete
  // run would just use up the time-out.
  if (complete && RecvCtl(p.ctl, &done) && done.kind == CtlKind::Done) {
    r.publisherStalls = done.b;
    // 0.25 s stalled out of 1 s of publishing gives 0.25; a span of zero gives 0 and avoids the
    // division.
    r.publisherStalledShare = done.a ? static_cast<double>(done.c) / static_cast<double>(done.a) : 0;
    r.publisherCpu = done.cpu;
  }
  // The counts and latencies are already filled in, so a failed result still shows how far the run
  // got.
  if (!complete) {
    char text[96];
    std::snprintf(text, sizeof text, "stalled after %llu of %llu items", static_cast<unsigned long long>(tally.count),
                  static_cast<unsigned long long>(tally.expected));
    r.failure = text;
    return r;
  }
  if (tally.ackFailed) {
    r.failure = "the publisher went away";
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace kel::bench
