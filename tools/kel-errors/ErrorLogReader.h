#pragma once
// Reading the error log: the newest complete lines, and following the file as records are appended. The log
// is the file and its rotated older files (see ErrorLogFile.h), read as one, oldest first. A line without its
// newline is a record still being written and is not returned until it is complete.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/UniqueFd.h"

namespace kel::errorlog {

// The last `count` complete lines of the log (fewer when it has fewer), read backwards from the end in time
// and memory proportional to what is returned. *end (when given) receives the offset in the current file just
// after its last complete line, where following goes on. Returns 0, or the errno of a file that exists but
// cannot be read (a folder, no permission); a log that does not exist gives 0 and no lines.
int NewestLines(const std::filesystem::path& file, std::size_t count, std::vector<std::string>* lines,
                unsigned long long* end = nullptr);

// Follows a log from a given offset of its current file. Lines appended to the file until it is rotated are
// still returned, then the new file is read from its start; a file that is replaced or cut shorter is read
// again from its start; a file that does not exist yet is picked up when it appears.
class LogFollower {
 public:
  LogFollower(std::filesystem::path file, unsigned long long offset);

  // The complete lines appended since the last call.
  std::vector<std::string> Poll();

 private:
  void ReadRest(std::vector<std::string>* lines);

  std::filesystem::path file_;
  win::UniqueFd fd_;  // the file being followed, kept open so that a rotation loses none of its last lines
  unsigned long long offset_ = 0;
  std::string partial_;
};

}  // namespace kel::errorlog
