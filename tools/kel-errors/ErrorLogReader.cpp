#include "tools/kel-errors/ErrorLogReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kel::errorlog {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void SplitLines(std::string& text, std::vector<std::string>* lines) {
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    if (end > at) lines->push_back(text.substr(at, end - at));
  text.erase(0, at);
}

}  // namespace

std::vector<std::string> NewestLines(const std::filesystem::path& file, std::size_t count, unsigned long long* end) {
  if (end) *end = 0;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return {};
  // Read backwards until count + 1 line ends are in hand (the first may end a line cut by the block start).
  constexpr off_t kBlock = 64 * 1024;
  off_t start = st.st_size;
  std::string tail;
  std::size_t newlines = 0;
  do {
    off_t from = std::max<off_t>(0, start - kBlock);
    std::string block(static_cast<std::size_t>(start - from), '\0');
    ssize_t n = ::pread(fd.get(), block.data(), block.size(), from);
    if (n != static_cast<ssize_t>(block.size())) break;
    newlines += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    tail.insert(0, block);
    start = from;
  } while (start > 0 && newlines <= count);
  // The blocks read hold the file's last line end, if it has one.
  std::size_t lastEnd = tail.rfind('\n');
  if (end) *end = static_cast<unsigned long long>(start) + (lastEnd == std::string::npos ? 0 : lastEnd + 1);
  if (start > 0) {
    std::size_t first = tail.find('\n');
    tail.erase(0, first == std::string::npos ? tail.size() : first + 1);
  }
  std::vector<std::string> lines;
  SplitLines(tail, &lines);  // leaves an unfinished last line behind
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

LogFollower::LogFollower(std::filesystem::path file, unsigned long long offset)
    : file_(std::move(file)), offset_(offset) {
  struct stat st{};
  if (::stat(file_.c_str(), &st) == 0) inode_ = st.st_ino;
}

std::vector<std::string> LogFollower::Poll() {
  std::vector<std::string> lines;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return lines;
  if (st.st_ino != inode_ || static_cast<unsigned long long>(st.st_size) < offset_) {
    inode_ = st.st_ino;
    offset_ = 0;
    partial_.clear();
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(offset_));
    if (n <= 0) break;
    offset_ += static_cast<unsigned long long>(n);
    partial_.append(buffer, static_cast<std::size_t>(n));
  }
  SplitLines(partial_, &lines);
  return lines;
}

}  // namespace kel::errorlog
