#include "outside/LogSource/ReaderChannel.h"

#include <sys/epoll.h>

#include <algorithm>
#include <bit>

#include "platform/win/WinError.h"

namespace kel::logsource {

namespace {
// Batches written per turn before the other descriptors of the loop get theirs.
constexpr int kBatchesPerTurn = 16;
constexpr std::uint32_t kLeaving = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kRoom = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
}  // namespace

ReaderChannel::ReaderChannel(win::PipeConnection connection, std::size_t depth, std::uint64_t id, ServiceLoop& loop,
                             std::function<void(const std::string&)> warn, std::function<void()> finished,
                             StatusMaker skippedStatus)
    : connection_(std::move(connection)),
      loop_(loop),
      mask_(std::bit_ceil(depth < 2 ? std::size_t{2} : depth) - 1),
      slots_(new Slot[mask_ + 1]),
      id_(id),
      warn_(std::move(warn)),
      onFinished_(std::move(finished)),
      skippedStatus_(std::move(skippedStatus)) {}

ReaderChannel::~ReaderChannel() {
  if (watch_ != 0 && !finished_.load(std::memory_order_relaxed)) loop_.Remove(watch_, connection_.Fd());
  ReleaseBatch();
  // No publisher can reach the channel any more: whatever is still queued is ours to free.
  Slot left[kBatch];
  while (std::size_t n = Pop(left, kBatch)) {
    for (std::size_t i = 0; i < n; ++i) left[i].message->Release();
  }
}

bool ReaderChannel::Start() {
  watch_ = loop_.Add(connection_.Fd(), kLeaving, [this](std::uint32_t events) { OnEvents(events); });
  return watch_ != 0;
}

ReaderChannel::Push ReaderChannel::TryPush(Message* m) {
  if (dropped_.load(std::memory_order_relaxed) || finished_.load(std::memory_order_relaxed)) return Push::Ended;
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  // head_ before sleeping_: the loop clears sleeping_ before it takes a batch (the release of head_), so a
  // channel found asleep with the queue empty has written everything and writes nothing until the next push.
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  if (tail == head && sleeping_.load(std::memory_order_seq_cst) && unannounced_.load(std::memory_order_relaxed) == 0 &&
      connection_.Write(m->Data(), m->Size(), win::Flow::NoWait) == ERROR_SUCCESS) {
    // Only what fits at once: a full socket, or any error, is left to the loop, which waits or ends on it.
    sent_.fetch_add(1, std::memory_order_relaxed);
    m->Release();
    return Push::Written;
  }
  if (tail - head > mask_) return Push::Full;
  slots_[tail & mask_] = {m, unannounced_.exchange(0, std::memory_order_relaxed)};
  tail_.store(tail + 1, std::memory_order_seq_cst);
  // Only the first publisher after the loop went to sleep asks it for room.
  if (sleeping_.exchange(false, std::memory_order_seq_cst)) loop_.Watch(watch_, connection_.Fd(), kRoom);
  return Push::Queued;
}

void ReaderChannel::DropSlowReader() {
  if (dropped_.exchange(true, std::memory_order_seq_cst)) return;
  connection_.Shutdown();  // the loop sees the end and finishes the channel
}

void ReaderChannel::RequestStop() {
  if (Finished()) return;
  stopping_ = true;
  Drain();
}

std::uint64_t ReaderChannel::CutOff() {
  if (Finished()) return 0;
  loop_.Remove(watch_, connection_.Fd());
  connection_.Shutdown();
  finished_.store(true, std::memory_order_release);
  // A dropped reader was told about with its own count. Otherwise no publisher reaches a stopping channel:
  // what is still queued, and what its batch did not get out, never reach the reader.
  if (dropped_.load(std::memory_order_acquire)) return 0;
  std::uint64_t undelivered = tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
  if (batch_) {
    const Batch& b = *batch_;
    undelivered += static_cast<std::uint64_t>(
        std::count_if(b.itemEnds, b.itemEnds + b.items, [&b](std::size_t end) { return end > b.next; }));
  }
  if (undelivered != 0) {
    warn_("reader " + std::to_string(id_) + " cut off at stop: " + std::to_string(undelivered) +
          " items not delivered to it");
  }
  return undelivered;
}

void ReaderChannel::OnEvents(std::uint32_t events) {
  if (dropped_.load(std::memory_order_acquire)) {
    Finish();
    return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // Readers never send on the data pipe: this is the reader leaving (or stray bytes, thrown away).
    BYTE scratch[64];
    std::size_t received = 0;
    DWORD error = connection_.Read(scratch, sizeof scratch, &received, win::Flow::NoWait);
    if (error != ERROR_SUCCESS && error != ERROR_NO_DATA && error != ERROR_MORE_DATA) {
      Finish();
      return;
    }
  }
  Drain();
}

std::size_t ReaderChannel::Pop(Slot* out, std::size_t max) {
  std::uint64_t head = head_.load(std::memory_order_relaxed);
  std::uint64_t tail = tail_.load(std::memory_order_acquire);
  std::size_t n = 0;
  while (head + n < tail && n < max) {
    out[n] = slots_[(head + n) & mask_];
    ++n;
  }
  // Released after the copying, since the publisher may overwrite these slots as soon as it sees
  // the new head.
  head_.store(head + n, std::memory_order_release);
  return n;
}

void ReaderChannel::FillBatch(std::size_t items) {
  Batch& b = *batch_;
  b.items = items;
  b.count = b.next = 0;
  b.skipped = 0;
  for (std::size_t i = 0; i < items; ++i) {
    b.status[i].clear();
    if (b.slots[i].skippedBefore != 0) {
      b.skipped += b.slots[i].skippedBefore;
      if (skippedStatus_) b.status[i] = skippedStatus_(b.slots[i].skippedBefore);
      if (!b.status[i].empty()) b.data[b.count++] = {b.status[i].data(), b.status[i].size()};
    }
    b.data[b.count++] = {b.slots[i].message->Data(), b.slots[i].message->Size()};
    b.itemEnds[i] = b.count;
  }
}

void ReaderChannel::FillTrailingSkips() {
  Batch& b = *batch_;
  b.items = b.count = b.next = 0;
  b.skipped = unannounced_.exchange(0, std::memory_order_relaxed);
  if (b.skipped == 0) return;
  b.status[0] = skippedStatus_ ? skippedStatus_(b.skipped) : std::vector<BYTE>();
  if (!b.status[0].empty()) b.data[b.count++] = {b.status[0].data(), b.status[0].size()};
}

DWORD ReaderChannel::WriteBatch() {
  Batch& b = *batch_;
  std::size_t sent = 0;
  DWORD error = b.next < b.count
                    ? connection_.WriteMany(std::span<const win::PipeData>(b.data + b.next, b.count - b.next), &sent,
                                            win::Flow::NoWait)
                    : ERROR_SUCCESS;
  b.next += sent;
  sent_.fetch_add(sent, std::memory_order_relaxed);
  if (error != ERROR_SUCCESS) return error;
  if (b.skipped != 0) {
    warn_("reader " + std::to_string(id_) + " cannot keep up: " + std::to_string(b.skipped) + " items skipped for it");
  }
  ReleaseBatch();
  return ERROR_SUCCESS;
}

void ReaderChannel::ReleaseBatch() {
  if (!batch_) return;
  for (std::size_t i = 0; i < batch_->items; ++i) batch_->slots[i].message->Release();
  batch_->items = batch_->count = batch_->next = 0;
  batch_->skipped = 0;
}

void ReaderChannel::Drain() {
  if (Finished()) return;
  // Ours to write from here until the queue is found empty again (see TryPush).
  sleeping_.store(false, std::memory_order_seq_cst);
  if (!batch_) batch_ = std::make_unique<Batch>();
  for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
    if (batch_->next == batch_->count) {
      if (std::size_t n = Pop(batch_->slots, kBatch)) {
        FillBatch(n);
      } else if (stopping_ && !trailingTaken_) {
        // No publisher reaches a stopping channel: what it skipped last is told now or never.
        trailingTaken_ = true;
        FillTrailingSkips();
      } else if (stopping_) {
        Finish();
        return;
      } else {
        // Everything is out: the publisher writes the next message itself. One that queued meanwhile
        // either found the channel awake (and its message is taken here) or woke it (and it comes back).
        loop_.Watch(watch_, connection_.Fd(), kLeaving);
        sleeping_.store(true, std::memory_order_seq_cst);
        if (tail_.load(std::memory_order_seq_cst) == head_.load(std::memory_order_relaxed) ||
            !sleeping_.exchange(false, std::memory_order_seq_cst)) {
          return;
        }
        continue;
      }
    }
    DWORD error = WriteBatch();
    if (error == ERROR_NO_DATA) {
      WaitForRoom();
      return;
    }
    if (error != ERROR_SUCCESS) {
      Finish();
      return;
    }
  }
  WaitForRoom();  // more to write: after the loop's other descriptors
}

void ReaderChannel::WaitForRoom() { loop_.Watch(watch_, connection_.Fd(), kRoom); }

void ReaderChannel::Finish() {
  if (Finished()) return;
  loop_.Remove(watch_, connection_.Fd());
  connection_.Shutdown();  // the reader sees the end now, not when the channel is freed
  // A reader we cut off is reported as dropped, whichever way the loop noticed the cut.
  if (dropped_.load(std::memory_order_acquire)) {
    std::uint64_t queued = tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
    warn_("reader " + std::to_string(id_) + " dropped: it cannot keep up (" + std::to_string(queued) +
          " items waiting, queue holds " + std::to_string(mask_ + 1) + ")");
  }
  finished_.store(true, std::memory_order_seq_cst);
  if (onFinished_) onFinished_();
}

}  // namespace kel::logsource
