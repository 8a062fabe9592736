// LoupeLogger [/RegServer | /UnregServer | -Embedding]: the test logger, a local server that turns
// LogMessage, LogMsgParam and LogItem calls into error records (published on the log source LoupeLogger).
// The bus starts it on demand; it ends about 5 seconds after its last client has gone, or on SIGTERM/SIGINT.
// Exit status 0, or 1 with the HRESULT in hex and words on standard error.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/ServerCommandLine.h"
#include "LoupeLogger/LoupeLoggerModule.h"
#include "LoupeLogger/LoupeLoggerServer.h"
#include "platform/com/Apartment.h"
#include "platform/com/HResult.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/Thread.h"

namespace {

// The first SIGTERM or SIGINT ends the message loop, so the server revokes, stops publishing and leaves
// as after an idle shutdown; a second one ends the process at once. Blocked in every thread but this one.
void WatchSignals(DWORD mainThreadId) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, mainThreadId] {
    int signal = 0;
    sigwait(&set, &signal);
    PostThreadMessageW(mainThreadId, WM_QUIT, 0, 0);
    sigwait(&set, &signal);
    _exit(128 + signal);
  }).detach();
}

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "LoupeLogger: %s failed: %s\n", what, kel::DescribeHResult(hr).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using kel::ServerAction;
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return Fail("CoInitialize", hr);
  const char* what = "serving";
  // The path is left out: its "/" separators would otherwise start switches.
  const ServerAction action = kel::ReadServerAction(kel::JoinCommandLine(argc, argv, kel::ProgramPath::LeftOut));
  if (!kel::ChooseRegistryScope(argc, argv, action, "LoupeLogger")) {
    CoUninitialize();
    return 1;
  }
  switch (action) {
    case ServerAction::Register:
      what = "RegServer";
      hr = kel::logger::RegisterLogger();
      break;
    case ServerAction::Unregister:
      what = "UnregServer";
      hr = kel::logger::UnregisterLogger();
      break;
    case ServerAction::Serve:
      WatchSignals(GetCurrentThreadId());
      hr = kel::logger::ServeLogger();
      break;
  }
  CoUninitialize();
  return FAILED(hr) ? Fail(what, hr) : 0;
}
