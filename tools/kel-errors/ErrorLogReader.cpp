#include "tools/kel-errors/ErrorLogReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "outside/KelServiceManager/ErrorLogFile.h"

namespace kel::errorlog {

namespace {

constexpr off_t kBlock = 64 * 1024;

void SplitLines(std::string& text, std::vector<std::string>* lines) {
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    if (end > at) lines->push_back(text.substr(at, end - at));
  text.erase(0, at);
}

// Reads one file backwards block by block and appends its newest complete lines, newest first, to
// *newestFirst until that holds `count`. *end receives the offset after the file's last complete line.
// 0 or errno.
int NewestOfFile(const std::filesystem::path& file, std::size_t count, std::vector<std::string>* newestFirst,
                 unsigned long long* end) {
  *end = 0;
  win::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  off_t start = st.st_size;
  bool lastEndSeen = false;
  std::vector<std::string> pieces;  // a line that began in an earlier block, its latest part first
  auto takePieces = [&pieces](std::string_view head) {
    std::string line(head);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) line += *it;
    pieces.clear();
    return line;
  };
  std::string block;
  while (start > 0 && !(lastEndSeen && newestFirst->size() >= count)) {
    off_t from = std::max<off_t>(0, start - kBlock);
    block.resize(static_cast<std::size_t>(start - from));
    ssize_t n = ::pread(fd.get(), block.data(), block.size(), from);
    if (n < 0) return errno;
    if (n != static_cast<ssize_t>(block.size())) break;  // cut shorter meanwhile: what was read stands
    std::string_view text(block);
    start = from;
    if (!lastEndSeen) {
      // Bytes after the file's last line end belong to a record still being written.
      std::size_t lastEnd = text.rfind('\n');
      if (lastEnd == std::string_view::npos) continue;
      lastEndSeen = true;
      *end = static_cast<unsigned long long>(from) + lastEnd + 1;
      text = text.substr(0, lastEnd);
    }
    while (newestFirst->size() < count) {
      std::size_t nl = text.rfind('\n');
      if (nl == std::string_view::npos) {
        pieces.emplace_back(text);
        break;
      }
      std::string line = takePieces(text.substr(nl + 1));
      if (!line.empty()) newestFirst->push_back(std::move(line));
      text = text.substr(0, nl);
    }
  }
  if (start == 0 && lastEndSeen && newestFirst->size() < count) {
    std::string first = takePieces({});
    if (!first.empty()) newestFirst->push_back(std::move(first));
  }
  return 0;
}

}  // namespace

int NewestLines(const std::filesystem::path& file, std::size_t count, std::vector<std::string>* lines,
                unsigned long long* end) {
  lines->clear();
  unsigned long long ignored = 0;
  std::vector<std::string> newestFirst;
  for (int n = 0; n <= kRotatedLogFiles && (n == 0 || newestFirst.size() < count); ++n) {
    if (int error = NewestOfFile(RotatedLogPath(file, n), count, &newestFirst, n == 0 && end ? end : &ignored)) {
      return error;
    }
  }
  lines->assign(std::make_move_iterator(newestFirst.rbegin()), std::make_move_iterator(newestFirst.rend()));
  return 0;
}

LogFollower::LogFollower(std::filesystem::path file, unsigned long long offset)
    : file_(std::move(file)), fd_(::open(file_.c_str(), O_RDONLY | O_CLOEXEC)), offset_(offset) {}

void LogFollower::ReadRest(std::vector<std::string>* lines) {
  if (!fd_) return;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, static_cast<off_t>(offset_));
    if (n <= 0) break;
    offset_ += static_cast<unsigned long long>(n);
    partial_.append(buffer, static_cast<std::size_t>(n));
  }
  SplitLines(partial_, lines);
}

std::vector<std::string> LogFollower::Poll() {
  std::vector<std::string> lines;
  struct stat now{};
  struct stat followed{};
  if (fd_ && ::fstat(fd_.get(), &followed) == 0 && static_cast<unsigned long long>(followed.st_size) < offset_) {
    offset_ = 0;  // cut shorter: what it holds now is new
    partial_.clear();
  }
  ReadRest(&lines);
  bool named = ::stat(file_.c_str(), &now) == 0;
  if (named && (!fd_ || now.st_ino != followed.st_ino || now.st_dev != followed.st_dev)) {
    // Rotated or replaced: the old file has been read to its end above; the new one starts at 0.
    fd_.Reset(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    offset_ = 0;
    partial_.clear();
    ReadRest(&lines);
  }
  return lines;
}

}  // namespace kel::errorlog
