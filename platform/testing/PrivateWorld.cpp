/*
 * Gives a test its own folder and environment, and runs its child processes. The world's
 * constructor saves each variable before overwriting it; the destructor puts them back, then
 * deletes the folder. A child gets the environment as it stands when Start forks, so the world has
 * to be made first. Running reaps an ended child and keeps its status; Wait polls Running through
 * WaitUntil, and the child's destructor relies on Wait.
 */
#include "platform/testing/PrivateWorld.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kel::testing {

namespace fs = std::filesystem;

PrivateWorld::PrivateWorld() {
  const char* base = std::getenv("KEL_TEST_ROOT");
  fs::path parent = base ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(parent);
  std::string tmpl = (parent / "world.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(root_ / "tmp");
  auto set = [&](const char* name, const fs::path& value) {
    const char* old = std::getenv(name);
    // The \x01 marks a variable that was unset, so one that was set but empty comes back as empty.
    saved_.emplace_back(name, old ? std::string(old) : std::string("\x01"));
    setenv(name, value.c_str(), 1);
  };
  set("KEL_REGISTRY", Registry());
  set("KEL_MACHINE_REGISTRY", MachineRegistry());
  set("KEL_PIPE_DIR", PipeDir());
  set("KEL_ERROR_LOG", ErrorLog());
  set("TMPDIR", root_ / "tmp");
}

PrivateWorld::~PrivateWorld() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second == "\x01")
      unsetenv(it->first.c_str());
    else
      setenv(it->first.c_str(), it->second.c_str(), 1);
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path BinDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::microseconds(200);
  while (!cond()) {
    // One last look, so a condition that came true just before the deadline still counts.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(pause);
    // Doubles from 200 microseconds and stops at 25.6 ms: 12.8 is still under 20, 25.6 is not.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return true;
}

ChildProcess ChildProcess::Start(const fs::path& program, const std::vector<std::string>& args,
                                 const fs::path& captureTo, bool pipeStdin) {
  // Everything the child needs is made here: tests start processes from several threads, and between fork
  // and exec the child may only make async-signal-safe calls (no allocation).
  std::string prog = program.string();
  // The argv pointers point into prog and copy, so neither may change or go before execv.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(prog.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outFile = captureTo.string() + ".out";
  const std::string errFile = captureTo.string() + ".err";
  int in[2] = {-1, -1};
  // Close-on-exec keeps a child started by another thread from inheriting the write end, which
  // would hold this child's stdin open after CloseStdin.
  if (pipeStdin && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) {
    if (pipeStdin) {
      close(in[0]);
      close(in[1]);
    }
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (pipeStdin) {
      // The duplicate does not inherit close-on-exec, so descriptor 0 survives execv.
      dup2(in[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    if (!captureTo.empty()) {
      int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, 1);
      if (err >= 0) dup2(err, 2);
    }
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  ChildProcess c;
  c.pid_ = pid;
  if (pipeStdin) {
    close(in[0]);
    c.stdin_ = in[1];
  }
  return c;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

// By swapping, the process held here passes to o and is ended when o is destroyed; for a temporary
// that is at the end of the statement.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(stdin_, o.stdin_);
  std::swap(reaped_, o.reaped_);
  std::swap(status_, o.status_);
  return *this;
}

ChildProcess::~ChildProcess() {
  CloseStdin();
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGTERM);
    if (Wait(std::chrono::seconds(3)) == -1) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A second waitpid could not fetch this status again, so it is kept for Wait.
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

void ChildProcess::WriteStdin(const std::string& text) {
  std::size_t done = 0;
  while (stdin_ >= 0 && done < text.size()) {
    ssize_t n = write(stdin_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void ChildProcess::Terminate() {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGTERM);
}

int ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return -1;
  if (!reaped_ && !WaitUntil([&] { return !Running(); }, deadline)) return -1;
  // Exit code 3 gives 3, and death by SIGKILL (9) gives 137.
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

}  // namespace kel::testing
