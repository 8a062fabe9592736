#pragma once
// Ctrl-C and SIGTERM for a tool whose main loop waits on descriptors (loupe-source, loupe-journal): they arrive
// on a descriptor the loop watches instead of interrupting it, so no thread of the libraries it runs ever sees
// them, and a reader that went away (SIGPIPE) is a write's error rather than the end of the process.
#include <time.h>

namespace kel::cli {

class EndingSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards; ignores SIGPIPE.
  EndingSignals();
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  // Waits for an ending signal, or for otherFd to be readable or closed (-1: none), at most wait (null: for
  // ever). The signal that came, or 0; *otherReady says whether otherFd is ready.
  int Wait(int otherFd, const timespec* wait, bool* otherReady = nullptr);

 private:
  int fd_ = -1;
};

}  // namespace kel::cli
