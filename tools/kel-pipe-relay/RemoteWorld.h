#pragma once
// A second world for the tests, standing for another machine: its own folder with its own pipe folder and
// error log, reached through the stand-in for ssh (stand-in-ssh beside this file), which runs
// kel-pipe-relay there. Lives inside a PrivateWorld, whose environment it extends while it exists.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/PrivateWorld.h"
#include "platform/testing/ScopedVariable.h"
#include "platform/win/WinTypes.h"

namespace kel::testing {

class RemoteWorld {
 public:
  // Points KEL_SSH at the stand-in (with sshOptions after it), KEL_REMOTE_RELAY at the built relay.
  explicit RemoteWorld(const PrivateWorld& local, const std::string& sshOptions = "");
  RemoteWorld(const RemoteWorld&) = delete;
  RemoteWorld& operator=(const RemoteWorld&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path PipeDir() const { return root_ / "pipes"; }

  // program with arguments as a process of that machine would run (through /usr/bin/env).
  ChildProcess Start(const std::filesystem::path& program, std::vector<std::string> args,
                     const std::filesystem::path& captureTo, bool pipeStdin = false) const;

  // A server instance of pipe name there (as CreateNamedPipeW, duplex, message mode).
  HANDLE Serve(const char16_t* name, DWORD maxInstances = 1) const;

  // The argument lists the stand-in was called with, oldest first.
  std::vector<std::vector<std::string>> SshCalls() const;

 private:
  std::filesystem::path root_;
  std::optional<ScopedVariable> ssh_, relay_, world_;
};

}  // namespace kel::testing
