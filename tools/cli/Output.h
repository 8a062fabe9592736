#pragma once
// Standard output of a command-line tool, with every write checked. Output ends in one of two ways: the reader
// went away (a closed pipe, as with `| head`), which ends the tool quietly as other tools end; or the write
// failed (a full disk, /dev/full), which is said once on standard error as "TOOL: write error: REASON" and
// makes the tool exit with 1. Callers stop producing output once Write or Flush returns false.
#include <cstdio>
#include <string>
#include <string_view>

namespace kel::cli {

enum class OutputState { Open, Closed, Failed };

class Output {
 public:
  // stream is written and flushed, never closed; SIGPIPE must be ignored for Closed to be seen.
  explicit Output(std::string tool, std::FILE* stream = stdout) : tool_(std::move(tool)), stream_(stream) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool Write(std::string_view text);
  bool Flush();
  OutputState State() const { return state_; }
  // The exit code to return: 1 when output failed and code says success, else code.
  int ExitCode(int code) const { return state_ == OutputState::Failed && code == 0 ? 1 : code; }

 private:
  bool Check(bool ok);

  std::string tool_;
  std::FILE* stream_;
  OutputState state_ = OutputState::Open;
};

}  // namespace kel::cli
