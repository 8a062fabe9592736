#include "outside/LogSource/ReaderChannel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <mutex>

#include "platform/win/WinError.h"

namespace kel::logsource {

namespace {
constexpr std::size_t kBatch = 64;
// A message that comes this long after the one before, to a writer asleep, is written by the publisher
// itself: below 20,000 messages a second a wake-up per message would cost more than the write. Closer ones
// go through the queue, so the writer sends them in batches and takes the readers' wake-ups off the
// publisher's thread.
constexpr auto kQuietGap = std::chrono::microseconds(50);
// How long the writer looks for the next message before it sleeps: a publisher in full flow sends again
// within a few microseconds, and one that does not is left to write itself.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(5);
}

ReaderChannel::ReaderChannel(win::PipeConnection connection, std::size_t depth, std::uint64_t id,
                             std::function<void(const std::string&)> warn, std::function<void()> finished,
                             StatusMaker skippedStatus)
    : connection_(std::move(connection)),
      mask_(std::bit_ceil(depth < 2 ? std::size_t{2} : depth) - 1),
      slots_(new Slot[mask_ + 1]),
      id_(id),
      warn_(std::move(warn)),
      onFinished_(std::move(finished)),
      skippedStatus_(std::move(skippedStatus)) {}

ReaderChannel::~ReaderChannel() {
  if (thread_.joinable()) {
    stopping_.store(true, std::memory_order_seq_cst);
    connection_.Shutdown();
    Wake();
    thread_.join();
  }
  // No publisher can reach the channel any more: whatever is still queued is ours to free.
  Slot left[kBatch];
  while (std::size_t n = Pop(left, kBatch)) {
    for (std::size_t i = 0; i < n; ++i) left[i].message->Release();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool ReaderChannel::Start() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

ReaderChannel::Push ReaderChannel::TryPush(Message* m, std::chrono::steady_clock::time_point now) {
  if (dropped_.load(std::memory_order_relaxed) || finished_.load(std::memory_order_relaxed)) return Push::Ended;
  const bool quiet = now - lastPush_ >= kQuietGap;
  lastPush_ = now;
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  // head_ before sleeping_: the writer clears sleeping_ before it takes a batch (the release of head_), so a
  // writer found asleep with the queue empty has written everything and writes nothing until the next push.
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  if (quiet && tail == head && sleeping_.load(std::memory_order_seq_cst) &&
      unannounced_.load(std::memory_order_relaxed) == 0 && TryWriteNow(m)) {
    return Push::Written;
  }
  if (tail - head > mask_) return Push::Full;
  slots_[tail & mask_] = {m, unannounced_.exchange(0, std::memory_order_relaxed)};
  tail_.store(tail + 1, std::memory_order_seq_cst);
  // Only the first publisher after the writer went to sleep pays for the wake-up.
  if (sleeping_.exchange(false, std::memory_order_seq_cst)) Wake();
  return Push::Queued;
}

bool ReaderChannel::TryWriteNow(Message* m) {
  // Only what fits at once: a full socket, or any error, is left to the writer, which waits or ends on it.
  if (connection_.Write(m->Data(), m->Size(), win::Flow::NoWait) != ERROR_SUCCESS) return false;
  sent_.fetch_add(1, std::memory_order_relaxed);
  m->Release();
  return true;
}

void ReaderChannel::DropSlowReader() {
  if (dropped_.exchange(true, std::memory_order_seq_cst)) return;
  connection_.Shutdown();
  Wake();
}

void ReaderChannel::RequestStop() {
  stopping_.store(true, std::memory_order_seq_cst);
  Wake();
}

std::uint64_t ReaderChannel::StopBy(std::chrono::steady_clock::time_point deadline) {
  RequestStop();
  while (!Finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool cut = !Finished();
  if (cut) {
    connection_.Shutdown();
    Wake();
  }
  if (thread_.joinable()) thread_.join();
  // A dropped reader was told about with its own count. Otherwise no publisher reaches a stopping channel and
  // its writer is gone: what is still queued, and what its last write did not get out, never reach the reader.
  if (!cut || dropped_.load(std::memory_order_acquire)) return 0;
  std::uint64_t undelivered =
      unsentOfFailedBatch_ + tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
  if (undelivered != 0) {
    warn_("reader " + std::to_string(id_) + " cut off at stop: " + std::to_string(undelivered) +
          " items not delivered to it");
  }
  return undelivered;
}

void ReaderChannel::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::size_t ReaderChannel::Pop(Slot* out, std::size_t max) {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  std::uint64_t tail = tail_.load(std::memory_order_acquire);
  std::size_t n = 0;
  while (head + n < tail && n < max) {
    out[n] = slots_[(head + n) & mask_];
    ++n;
  }
  head_.store(head + n, std::memory_order_release);
  return n;
}

DWORD ReaderChannel::WriteBatch(std::span<const Slot> batch) {
  win::PipeData data[2 * kBatch];
  std::size_t itemEnds[kBatch];  // how many entries of data go out up to and including each item
  std::vector<BYTE> status[kBatch];
  std::size_t count = 0;
  std::uint64_t skipped = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].skippedBefore != 0) {
      skipped += batch[i].skippedBefore;
      if (skippedStatus_) status[i] = skippedStatus_(batch[i].skippedBefore);
      if (!status[i].empty()) data[count++] = {status[i].data(), status[i].size()};
    }
    data[count++] = {batch[i].message->Data(), batch[i].message->Size()};
    itemEnds[i] = count;
  }
  std::size_t sent = 0;
  DWORD error = connection_.WriteMany(std::span<const win::PipeData>(data, count), &sent);
  for (const Slot& slot : batch) slot.message->Release();
  sent_.fetch_add(sent, std::memory_order_relaxed);
  if (error != ERROR_SUCCESS) {
    unsentOfFailedBatch_ = static_cast<std::uint64_t>(
        std::count_if(itemEnds, itemEnds + batch.size(), [sent](std::size_t end) { return end > sent; }));
  }
  if (skipped != 0 && error == ERROR_SUCCESS) {
    warn_("reader " + std::to_string(id_) + " cannot keep up: " + std::to_string(skipped) + " items skipped for it");
  }
  return error;
}

DWORD ReaderChannel::AnnounceTrailingSkips() {
  std::uint64_t skipped = unannounced_.exchange(0, std::memory_order_relaxed);
  if (skipped == 0) return ERROR_SUCCESS;
  warn_("reader " + std::to_string(id_) + " cannot keep up: " + std::to_string(skipped) + " items skipped for it");
  std::vector<BYTE> status = skippedStatus_ ? skippedStatus_(skipped) : std::vector<BYTE>();
  if (status.empty()) return ERROR_SUCCESS;
  return connection_.Write(status.data(), status.size());
}

bool ReaderChannel::LookForMore() const {
  const auto deadline = std::chrono::steady_clock::now() + kLookBeforeSleep;
  do {
    for (int i = 0; i < 16; ++i) {
      if (tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed)) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void ReaderChannel::Run() {
  Slot batch[kBatch];
  for (;;) {
    if (dropped_.load(std::memory_order_acquire)) break;
    std::size_t n = Pop(batch, kBatch);
    if (n > 0) {
      if (WriteBatch(std::span<const Slot>(batch, n)) != ERROR_SUCCESS) break;
      continue;
    }
    if (stopping_.load(std::memory_order_acquire)) {
      // No publisher reaches the channel once it is stopping: what it skipped last is told now or never.
      AnnounceTrailingSkips();
      break;
    }
    if (LookForMore()) continue;
    // While the writer sleeps, a quiet publisher writes what the socket takes itself: this thread wakes for
    // a stream faster than that, a reader that falls behind, leaves or is stopped.
    sleeping_.store(true, std::memory_order_seq_cst);
    if (tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_relaxed) ||
        stopping_.load(std::memory_order_seq_cst) || dropped_.load(std::memory_order_seq_cst)) {
      sleeping_.store(false, std::memory_order_relaxed);
      continue;
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {connection_.Fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t got = ::read(wakeFd_, &count, sizeof count);
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Readers never send on the data pipe: this is the reader leaving (or stray bytes, thrown away).
      BYTE scratch[64];
      std::size_t received = 0;
      DWORD error = connection_.Read(scratch, sizeof scratch, &received, win::Flow::NoWait);
      if (error != ERROR_SUCCESS && error != ERROR_NO_DATA && error != ERROR_MORE_DATA) break;
    }
    sleeping_.store(false, std::memory_order_relaxed);
  }
  // A reader we cut off is reported as dropped, whichever way its writer noticed the cut.
  if (dropped_.load(std::memory_order_acquire)) {
    std::uint64_t queued = tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
    warn_("reader " + std::to_string(id_) + " dropped: it cannot keep up (" + std::to_string(queued) +
          " items waiting, queue holds " + std::to_string(mask_ + 1) + ")");
  }
  finished_.store(true, std::memory_order_seq_cst);
  if (onFinished_) onFinished_();
}

}  // namespace kel::logsource
