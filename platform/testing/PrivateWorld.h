#pragma once
// A private world per test: its own registry, pipe folder, error log and temp folder, removed afterwards.
// Tests that start processes hand them this environment and end them in TearDown.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kel::testing {

class PrivateWorld {
 public:
  // Creates the folder and sets KEL_REGISTRY, KEL_MACHINE_REGISTRY (a file of the world's that does not exist
  // until a test makes it, so no test reads the machine's), KEL_PIPE_DIR, KEL_ERROR_LOG, TMPDIR.
  PrivateWorld();
  ~PrivateWorld();  // restores the previous environment and removes the folder
  PrivateWorld(const PrivateWorld&) = delete;
  PrivateWorld& operator=(const PrivateWorld&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Registry() const { return root_ / "registry.db"; }
  std::filesystem::path MachineRegistry() const { return root_ / "machine" / "registry.db"; }
  std::filesystem::path PipeDir() const { return root_ / "pipes"; }
  std::filesystem::path ErrorLog() const { return root_ / "errors.jsonl"; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The folder of the running test program: built libraries and helper programs sit beside it.
std::filesystem::path BinDir();

// Polls cond until it holds or the deadline passes; for waiting on another process, never a fixed sleep.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A child process that is killed (SIGKILL after SIGTERM) and reaped when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts program with arguments; stdout/stderr go to files in the world's folder when captureTo is given.
  static ChildProcess Start(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::filesystem::path& captureTo = {}, bool pipeStdin = false);
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  int Pid() const { return pid_; }
  bool Running();
  void WriteStdin(const std::string& text);  // needs pipeStdin
  void CloseStdin();
  void Terminate();  // SIGTERM
  // Waits for the exit; returns the exit code, 128+signal when killed, -1 on time-out.
  int Wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace kel::testing
