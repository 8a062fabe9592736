#include "outside/KelServiceManager/ErrorLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/com/HResult.h"
#include "platform/win/LastError.h"
#include "platform/win/UniqueFd.h"

namespace kel::errorlog {

namespace fs = std::filesystem;

std::uint64_t ErrorLogSizeCap() {
  constexpr std::uint64_t kDefault = 16ull << 20;
  const char* text = std::getenv("KEL_ERROR_LOG_MAX_SIZE");
  if (!text || !(*text >= '0' && *text <= '9')) return kDefault;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno || end == text) return kDefault;
  int shift = *end == 'K' || *end == 'k' ? 10 : *end == 'M' || *end == 'm' ? 20 : *end == 'G' || *end == 'g' ? 30 : 0;
  if (shift) ++end;
  if (*end || value > (~0ull >> shift)) return kDefault;
  return std::max<std::uint64_t>(value << shift, 4096);
}

fs::path RotatedLogPath(const fs::path& file, int n) {
  if (n == 0) return file;
  fs::path rotated = file;
  rotated += "." + std::to_string(n);
  return rotated;
}

fs::path ErrorLogPath() {
  if (const char* log = std::getenv("KEL_ERROR_LOG"); log && *log) return log;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return fs::path(state) / "kel" / "errors.jsonl";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local" / "state" / "kel" / "errors.jsonl";
}

namespace {

HRESULT FromErrno(int err) { return HRESULT_FROM_WIN32(static_cast<long>(win::ErrorFromErrno(err))); }

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Missing folders are made private to the user; existing ones are left as they are.
void MakeFolders(const fs::path& folder) {
  if (folder.empty()) return;
  fs::path at;
  for (const fs::path& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  }
}

// Moves every file one number up, the oldest out; the caller holds the lock of the file at `file`, so no
// other writer rotates at the same time.
void Rotate(const fs::path& file) {
  for (int n = kRotatedLogFiles; n > 0; --n) {
    ::rename(RotatedLogPath(file, n - 1).c_str(), RotatedLogPath(file, n).c_str());
  }
}

// Opens the log for appending, making its missing folders only when the open says they are missing: the
// usual line finds them there and costs no system call for them.
int OpenForAppend(const fs::path& file) {
  // Read access too: the last byte tells whether a dead writer left a torn line.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(file.c_str(), kFlags, 0600);
  if (fd >= 0 || errno != ENOENT) return fd;
  MakeFolders(file.parent_path());
  return ::open(file.c_str(), kFlags, 0600);
}

}  // namespace

HRESULT AppendLine(const fs::path& file, std::string_view line) {
  const std::uint64_t fileCap = ErrorLogSizeCap() / (kRotatedLogFiles + 1);
  struct stat st{};
  win::UniqueFd locked;  // closing it gives up the lock
  // A writer that waited for the lock may find that another one has rotated the file meanwhile: it then
  // opens the file that now has the name. A few rounds are enough however many writers there are.
  for (int round = 0; !locked; ++round) {
    win::UniqueFd fd(OpenForAppend(file));
    if (fd.get() < 0) return FromErrno(errno);
    while (::flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return FromErrno(errno);
    if (::fstat(fd.get(), &st) != 0) return FromErrno(errno);
    struct stat named{};
    bool moved = ::stat(file.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev;
    if (moved && round < 8) continue;
    if (!moved && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) + line.size() + 2 > fileCap && round < 8) {
      Rotate(file);
      continue;
    }
    locked = std::move(fd);
  }
  const win::UniqueFd& fd = locked;
  std::string text;
  text.reserve(line.size() + 2);
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') text.push_back('\n');
  }
  text.append(line).push_back('\n');
  if (!WriteAll(fd.get(), text.data(), text.size())) {
    int err = errno;
    if (::ftruncate(fd.get(), st.st_size) != 0) {
      // Nothing more can be done: the next writer starts on a fresh line.
    }
    return FromErrno(err);
  }
  return S_OK;
}

}  // namespace kel::errorlog
