// kel-pipe-relay NAME: what a remote pipe's SSH session runs on the pipe's machine. Connects to the local
// pipe NAME (KelLoupe_SOURCE or KelLoupeCtl_SOURCE, nothing else) and relays whole messages between it and
// standard input and output, framed as platform/win/RelayFrame.h defines, until either side closes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/win/LastError.h"
#include "platform/win/PipeConnection.h"
#include "platform/win/PipeProblem.h"
#include "platform/win/RelayFrame.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/TerminalText.h"

namespace {

using namespace kel;
using namespace kel::win;

constexpr int kExitClosed = 0;   // either side closed: the normal end
constexpr int kExitFailed = 1;   // the session or the pipe failed on the way
constexpr int kExitRefused = 2;  // the pipe was refused or could not be opened; or usage, as in every tool
constexpr std::size_t kSlots = 32;

constexpr char kUsage[] =
    "usage: kel-pipe-relay NAME\n"
    "Relays the local pipe NAME (KelLoupe_SOURCE or KelLoupeCtl_SOURCE) over standard input and output for\n"
    "a monitor on another machine; ssh runs it. Nothing listens on the network.\n"
    "  --help  --version\n"
    "Exit status: 0 either side closed, 1 the session or the pipe failed, 2 usage, or the pipe was refused\n"
    "or could not be opened.\n";

// Whether stdout has taken every byte; a reader that went away is a closed side, not a failure.
bool WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Ends with an error frame for the caller and the same words for a person, made safe for the terminal the
// words may reach (the name comes from the far command line).
int Refuse(int code, DWORD error, const std::string& why) {
  std::fprintf(stderr, "kel-pipe-relay: %s\n", cli::TerminalSafe(why).c_str());
  std::string frame;
  AppendErrorFrame(&frame, error, why);
  WriteAll(frame);
  return code;
}

bool IsKitPipeName(std::u16string_view name) {
  for (std::u16string_view prefix : {std::u16string_view(u"KelLoupe_"), std::u16string_view(u"KelLoupeCtl_")}) {
    if (name.size() > prefix.size() && EqualsNoCase(name.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

// The source closed the pipe: said with the clean end's frame, which tells the caller this end from a session
// that died under it.
int CleanEnd() {
  std::string frame;
  AppendErrorFrame(&frame, ERROR_BROKEN_PIPE, "");
  WriteAll(frame);
  return kExitClosed;
}

// Pipe to standard output: every message waiting, one write. False when the relay is over (*code says how).
bool PipeToOutput(PipeConnection& pipe, std::vector<char>& storage, int* code) {
  PipeMessage slots[kSlots];
  for (std::size_t i = 0; i < kSlots; ++i) slots[i] = {storage.data() + i * kMaxRelayMessage, kMaxRelayMessage};
  std::size_t count = 0;
  DWORD e = pipe.ReadMany(slots, &count, Flow::NoWait);
  if (e == ERROR_NO_DATA) return true;
  if (e == ERROR_BROKEN_PIPE) return *code = CleanEnd(), false;
  std::string frames;
  for (std::size_t i = 0; i < count; ++i) {
    if (slots[i].truncated) {
      WriteAll(frames);
      *code = Refuse(kExitFailed, ERROR_MORE_DATA, "a message longer than 64 KiB cannot be relayed");
      return false;
    }
    AppendFrame(&frames, FrameKind::Message, std::string_view(static_cast<char*>(slots[i].data), slots[i].size));
  }
  if (e != ERROR_SUCCESS) {
    WriteAll(frames);
    *code = Refuse(kExitFailed, e, "reading the pipe failed (error " + std::to_string(e) + ")");
    return false;
  }
  if (!WriteAll(frames)) return *code = kExitClosed, false;
  return true;
}

// Standard input to the pipe: every whole message that arrived. False when the relay is over.
bool InputToPipe(PipeConnection& pipe, FrameParser& parser, int* code) {
  char buffer[64 * 1024];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return *code = kExitClosed, false;
  parser.Feed(buffer, static_cast<std::size_t>(n));
  for (;;) {
    FrameKind kind{};
    std::string_view body;
    FrameParser::Status s = parser.Next(&kind, &body);
    if (s == FrameParser::Status::NeedMore) return true;
    if (s == FrameParser::Status::Broken || kind != FrameKind::Message) {
      std::fprintf(stderr, "kel-pipe-relay: the input is not the relay's framing\n");
      return *code = kExitFailed, false;
    }
    DWORD e = pipe.Write(body.data(), body.size());
    if (e == ERROR_BROKEN_PIPE) return *code = CleanEnd(), false;
    if (e != ERROR_SUCCESS) {
      *code = Refuse(kExitFailed, e, "writing the pipe failed (error " + std::to_string(e) + ")");
      return false;
    }
  }
}

int Relay(const std::string& nameText) {
  std::u16string name = ToUtf16(nameText);
  if (!IsKitPipeName(name)) {
    return Refuse(kExitRefused, ERROR_ACCESS_DENIED,
                  "\"" + nameText + "\" is not one of the kit's pipes (KelLoupe_SOURCE or KelLoupeCtl_SOURCE)");
  }
  std::u16string path = u"\\\\.\\pipe\\" + name;
  PipeConnection pipe = PipeConnection::Connect(path);
  if (!pipe.IsOpen()) {
    DWORD e = GetLastError();
    std::string why = DescribePipeProblem(path, e);
    std::fprintf(stderr, "kel-pipe-relay: cannot open %s (%s)%s%s\n", cli::TerminalSafe(ToUtf8(path)).c_str(),
                 DescribeHResult(HRESULT_FROM_WIN32(e)).c_str(), why.empty() ? "" : ": ",
                 cli::TerminalSafe(why).c_str());
    std::string frame;
    AppendErrorFrame(&frame, e, why);
    WriteAll(frame);
    return kExitRefused;
  }
  std::string ready;
  AppendFrame(&ready, FrameKind::Ready, kRelayGreeting);
  if (!WriteAll(ready)) return kExitClosed;

  std::vector<char> storage(kSlots * kMaxRelayMessage);
  FrameParser parser;
  int code = kExitClosed;
  for (;;) {
    pollfd fds[2] = {{pipe.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return kExitFailed;
    }
    // The pipe first: what the source sent before it closed still goes out.
    if (fds[0].revents && !PipeToOutput(pipe, storage, &code)) return code;
    if (fds[1].revents && !InputToPipe(pipe, parser, &code)) return code;
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") return cli::PrintHelp("kel-pipe-relay", kUsage);
  if (first == "--version") return cli::PrintVersion("kel-pipe-relay");
  if (argc != 2) {
    return cli::UsageError("kel-pipe-relay", argc < 2 ? "a pipe name is needed" : "one pipe name only", kUsage);
  }
  return Relay(argv[1]);
}
