#pragma once
// Reading the error log: the newest complete lines, and following the file as records are appended. A line
// without its newline is a record still being written and is not returned until it is complete.
#include <filesystem>
#include <string>
#include <vector>

namespace kel::errorlog {

// The last `count` complete lines of the file (fewer when it has fewer); empty when it does not exist.
// *end (when given) receives the offset just after the last complete line, where following goes on.
std::vector<std::string> NewestLines(const std::filesystem::path& file, std::size_t count,
                                     unsigned long long* end = nullptr);

// Follows a log from a given offset. A file that is replaced or cut shorter is read again from its start; a
// file that does not exist yet is picked up when it appears.
class LogFollower {
 public:
  LogFollower(std::filesystem::path file, unsigned long long offset);
  // The complete lines appended since the last call.
  std::vector<std::string> Poll();

 private:
  std::filesystem::path file_;
  unsigned long long offset_ = 0;
  unsigned long long inode_ = 0;
  std::string partial_;
};

}  // namespace kel::errorlog
