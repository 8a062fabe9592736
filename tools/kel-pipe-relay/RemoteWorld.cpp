/*
 * Sets up a folder that plays another machine and points three environment variables at it for as
 * long as the object lives. A program started there gets the pipe folder and error log through its
 * own environment, while a pipe served by the test itself gets the folder through a variable set
 * just for that call.
 */
#include "tools/kel-pipe-relay/RemoteWorld.h"

#include <cstdlib>
#include <fstream>

#include "platform/win/NamedPipe.h"

namespace kel::testing {

namespace fs = std::filesystem;

RemoteWorld::RemoteWorld(const PrivateWorld& local, const std::string& sshOptions) : root_(local.Root() / "remote") {
  fs::create_directories(root_);
  std::string ssh = std::string("'") + KEL_STAND_IN_SSH + "'";  // split as words: quoted
  // sshOptions stays outside the quotes so that it splits into words of its own.
  ssh_.emplace("KEL_SSH", sshOptions.empty() ? ssh : ssh + " " + sshOptions);
  relay_.emplace("KEL_REMOTE_RELAY", (BinDir() / "kel-pipe-relay").string());
  world_.emplace("KEL_TEST_REMOTE_WORLD", root_.string());
}

ChildProcess RemoteWorld::Start(const fs::path& program, std::vector<std::string> args, const fs::path& captureTo,
                                bool pipeStdin) const {
  // env reads leading NAME=VALUE arguments as settings and the first other one as the program, so
  // these three must precede args.
  args.insert(args.begin(), {"KEL_PIPE_DIR=" + PipeDir().string(), "KEL_ERROR_LOG=" + (root_ / "errors.jsonl").string(),
                             program.string()});
  return ChildProcess::Start("/usr/bin/env", args, captureTo, pipeStdin);
}

HANDLE RemoteWorld::Serve(const char16_t* name, DWORD maxInstances) const {
  // The pipe folder is read when the pipe is made; the instance stays there.
  ScopedVariable folder("KEL_PIPE_DIR", PipeDir().string());
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, maxInstances, 0, 0, 0,
                          nullptr);
}

std::vector<std::vector<std::string>> RemoteWorld::SshCalls() const {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(root_ / "ssh-calls");
  std::vector<std::string> call;
  // Lines a, b and -- give one call {a, b}. A missing file gives an empty list.
  for (std::string line; std::getline(in, line);) {
    if (line == "--") {
      calls.push_back(std::move(call));
      call.clear();
    } else {
      call.push_back(line);
    }
  }
  return calls;
}

}  // namespace kel::testing
