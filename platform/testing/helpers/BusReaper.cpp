// Test helper: runs PROGRAM (a test's private dbus-daemon) for as long as the write end of this process's
// stdin stays open, then ends it (SIGTERM, SIGKILL after a grace) and waits for it.
//
// Only the test process holds that write end (close-on-exec everywhere else), so the kernel closes it when
// the test process ends, however it ends and whichever of its threads started us. A parent-death signal
// would not do there: it follows the thread that forked, and tests start buses from threads that end long
// before the bus should. Here, with a single thread, it does: if this process is killed outright, the
// daemon still goes.
//
// Exits with the program's own code (128+signal when a signal ended it) when it ends by itself, so that
// whoever waits for us sees a daemon that failed to start; 0 when it was ended here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

constexpr auto kGrace = std::chrono::seconds(2);  // under the 3 s the fixture gives us after its SIGTERM

int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// True once the child has been reaped, with its status.
bool Reaped(pid_t child, int* status) {
  pid_t r;
  do {
    r = waitpid(child, status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == child || (r < 0 && errno == ECHILD);
}

void Drain(int signals) {
  signalfd_siginfo info;
  while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

int End(pid_t child, int signals) {
  int status = 0;
  if (Reaped(child, &status)) return 0;
  kill(child, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (!Reaped(child, &status)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd woken{signals, POLLIN, 0};
    poll(&woken, 1, static_cast<int>(left.count()));  // SIGCHLD, or the grace is over
    Drain(signals);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENTS...] (runs PROGRAM until stdin reaches its end)\n", argv[0]);
    return 2;
  }
  // Blocked before the fork, so that an early SIGCHLD or SIGTERM waits in the descriptor for the loop.
  sigset_t watched, previous;
  sigemptyset(&watched);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, s);
  sigprocmask(SIG_BLOCK, &watched, &previous);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    std::perror("signalfd");
    return 1;
  }
  const pid_t self = getpid();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != self) _exit(1);  // we were killed before the line above
    // The daemon keeps our stdout and stderr (its address and errors) but not the pipe.
    int nothing = open("/dev/null", O_RDONLY);
    if (nothing >= 0) dup2(nothing, 0);
    execv(argv[1], argv + 1);
    std::perror(argv[1]);
    _exit(127);
  }

  pollfd watch[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return End(child, signals);
    }
    if (watch[1].revents) {
      signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) return End(child, signals);
      }
      int status = 0;
      if (Reaped(child, &status)) return ExitCode(status);
    }
    if (watch[0].revents) {
      char discard[256];
      ssize_t n = read(0, discard, sizeof discard);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return End(child, signals);
    }
  }
}
