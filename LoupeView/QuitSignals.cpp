/*
 * Each signal travels as one byte: the handler writes it into a global socket pair, and a notifier
 * on the read end turns it into one onSignal call. The pair is global because a signal handler
 * receives no object. The pair and the notifier must exist before the handlers are installed.
 */
#include "LoupeView/QuitSignals.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace kel::view {
namespace {

int gSignalPipe[2] = {-1, -1};
struct sigaction gPrevious[2];
constexpr int kSignals[2] = {SIGINT, SIGTERM};

void OnSignal(int) {
  char byte = 1;
  [[maybe_unused]] ssize_t written = write(gSignalPipe[1], &byte, 1);
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal, QObject* parent) : QObject(parent), onSignal_(std::move(onSignal)) {
  // With a pair already open, or none to be had, this object stays inactive and its destructor
  // does nothing.
  if (gSignalPipe[0] >= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalPipe) != 0) return;
  notifier_ = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char byte;
    // One byte is read per activation; any left keep the socket readable, so the notifier fires
    // again for each.
    if (read(gSignalPipe[0], &byte, 1) == 1 && onSignal_) onSignal_();
  });
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &action, &gPrevious[i]);
}

QuitSignals::~QuitSignals() {
  if (!notifier_) return;
  // Handlers go back first, so a late signal cannot write to a closed descriptor.
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &gPrevious[i], nullptr);
  delete notifier_;
  close(gSignalPipe[0]);
  close(gSignalPipe[1]);
  gSignalPipe[0] = gSignalPipe[1] = -1;
}

}  // namespace kel::view
