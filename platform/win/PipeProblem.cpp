/*
 * Turns a failed pipe operation into a sentence that says what is wrong and often how to mend it.
 * The folder is examined first, with tests in the same order as CheckPipeDirectory, since a bad
 * folder explains a failure for any pipe in it. Only an access-denied error leads on to the socket
 * file, where the text tells a foreign file from a pipe that is already served. An empty result
 * means there is nothing to add.
 */
#include "platform/win/PipeProblem.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/win/PipeName.h"
#include "platform/win/internal/RemotePipe.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"

namespace kel::win {
namespace {

std::string UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buffer[1024];
  // A missing user returns zero with found left null, so both are tested. The name points into the
  // local buffer and is copied into the returned string before that goes away.
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(uid);
}

std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // "/run/kel-pipes" gives "/run", "/pipes" gives "/" and a bare "pipes" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The process listening on the socket file, as the kernel recorded it when it began to listen; 0 when nobody
// listens or it cannot be told. The owner sees a client that leaves at once.
pid_t ListeningProcess(const std::string& socketPath) {
  sockaddr_un a{};
  if (socketPath.size() >= sizeof a.sun_path) return 0;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Non-blocking, so a full queue makes connect fail at once and the result is 0 instead of a
  // hang.
  int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return 0;
  pid_t pid = 0;
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
  }
  ::close(probe);
  return pid;
}

std::string ProcessName(pid_t pid) {
  // If the process has ended the file cannot be opened, getline reads nothing and the name stays
  // empty.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// What is wrong with the pipe folder itself; empty when nothing is.
std::string FolderProblem(const std::string& folder, bool fromEnvironment) {
  // This advice is left out when KEL_PIPE_DIR already chose the folder, as the user has followed
  // it.
  const std::string own = fromEnvironment ? "" : " (or set KEL_PIPE_DIR to a folder of your own)";
  struct stat link{};
  if (::lstat(folder.c_str(), &link) != 0) {
    if (errno != ENOENT) return "the pipe folder " + folder + " cannot be examined: " + std::strerror(errno);
    std::string parent = Parent(folder);
    struct stat st{};
    // mkdir makes only the last part of a path, so the parent must already be a directory.
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::string why = "the pipe folder " + folder + " cannot be made: its parent " + parent + " does not exist";
      if (!fromEnvironment && std::getenv("XDG_RUNTIME_DIR")) why += " (XDG_RUNTIME_DIR names it)";
      return why + "; create it, or set KEL_PIPE_DIR to a folder of your own";
    }
    // Making an entry in a directory takes both write and search permission.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      return "the pipe folder " + folder + " cannot be made: " + parent +
             " may not be written; set KEL_PIPE_DIR to a folder of your own";
    }
    return {};  // missing but it can be made: nobody has served a pipe here yet
  }
  // Tested on the link itself, before stat follows it to the target.
  if (S_ISLNK(link.st_mode) && link.st_uid != ::geteuid()) {
    return "the pipe folder " + folder + " is a symbolic link that belongs to " + UserName(link.st_uid) +
           "; remove it" + own;
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return "the pipe folder " + folder + " cannot be examined: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "the pipe folder " + folder + " is not a folder; remove it" + own;
  if (st.st_uid != ::geteuid()) {
    return "the pipe folder " + folder + " belongs to " + UserName(st.st_uid) +
           ", not to you; set KEL_PIPE_DIR to a folder of your own";
  }
  if (st.st_mode & 077) {
    char mode[8];
    // Masking drops the file type bits, so a directory with mode 040755 prints as 0755. Four octal
    // digits and the zero fit in the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the pipe folder " + folder + " is open to others (mode " + mode + "); make it private with chmod 700 " +
           folder;
  }
  return {};
}

}  // namespace

std::string DescribePipeProblem(std::u16string_view pipePath, DWORD error) {
  // This machine's pipe folder has nothing to do with a pipe on another.
  if (IsRemotePipePath(pipePath)) return RemotePipeProblem(pipePath, error);
  std::string folder = PipeDirectory();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const char* chosen = std::getenv("KEL_PIPE_DIR");
  // Uses the same non-empty test as PipeDirectory, so an empty variable does not count as the
  // user's choice.
  if (std::string problem = FolderProblem(folder, chosen && *chosen); !problem.empty()) return problem;
  if (error != ERROR_ACCESS_DENIED) return {};
  std::string socketPath;
  // create is false because describing a problem must not make the folder.
  if (ResolvePipePath(pipePath, false, &socketPath) != ERROR_SUCCESS) return {};
  struct stat st{};
  if (::lstat(socketPath.c_str(), &st) != 0) return {};
  // Bind refuses such a file instead of deleting it, so the user has to remove it.
  if (!S_ISSOCK(st.st_mode)) return socketPath + " is in the way of the pipe " + ToUtf8(pipePath) + ": it is not a pipe; remove it";
  std::string served = "the pipe " + ToUtf8(pipePath) + " is already being served";
  // A pid of 0 means the listener could not be identified; the sentence then goes without the
  // process.
  if (pid_t pid = ListeningProcess(socketPath); pid > 0) {
    served += " by process " + std::to_string(pid);
    if (std::string name = ProcessName(pid); !name.empty()) served += " (" + name + ")";
  }
  return served + " (pipe names ignore case)";
}

}  // namespace kel::win
