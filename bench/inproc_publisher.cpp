/*
 * Builds one item message of fixed size and publishes it over and over, patching just the sequence
 * number and the publish time in place. Items go out through a log source or straight into a
 * socket, paced or as fast as the window allows. The control socket sets the order: announce the
 * message layout, wait for the go, publish while acknowledgements come back, report the totals,
 * then stay until the receiver closes its end.
 */
#include "bench/inproc_publisher.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "outside/LogSource/LogSource.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/Persist.h"
#include "platform/com/Stream.h"
#include "bench/inproc_protocol.h"
#include "protocol/LogItemMessage.h"
#include "platform/win/Time.h"

namespace kel::bench {
namespace {

// BuildItemMessage calls this twice and relies on the size changing by the description alone, so
// the other properties get the same texts and numbers each time.
std::vector<BYTE> MessageWithDescription(const std::u16string& description) {
  ComPtr<logitem::CoKelLoupeLogItem> item;
  if (FAILED(com::MakeObject(&item))) return {};
  item->put_Source(Bstr(u"App").get());
  item->put_FunctionName(Bstr(u"CBench::Publish").get());
  item->put_FileName(Bstr(u"inproc_throughput.cpp").get());
  item->put_Severity(2);
  item->put_Category(1);
  item->put_Code(7);
  item->put_LineNumber(42);
  item->put_Time(win::CurrentDate());
  item->put_Description(Bstr(description).get());
  return kel::loupe::LogItemMessage(static_cast<IKelLoupeLogItem*>(item.get()));
}

struct PublisherArgs {
  std::string mode;
  int ctl = -1;
  int data = -1;
  std::uint64_t items = 0;
  std::uint64_t rate = 0;  // items/s; 0: as fast as the window lets
};

bool Parse(const std::vector<std::string>& args, PublisherArgs* out) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string& v = args[i + 1];
    if (a == "--publisher") out->mode = v;
    else if (a == "--ctl") out->ctl = std::stoi(v);
    else if (a == "--data") out->data = std::stoi(v);
    else if (a == "--items") out->items = std::stoull(v);
    else if (a == "--rate") out->rate = std::stoull(v);
    else continue;
    // Steps over the value just consumed. An unknown argument skips this through continue, so the
    // string after it is still examined as a possible flag.
    ++i;
  }
  // The whole mode test is the condition of the ?: operator: bare needs a data descriptor, source
  // does not, and both need a control descriptor and at least one item.
  return (out->mode == "bare" && out->data >= 0) || out->mode == "source" ? out->ctl >= 0 && out->items > 0 : false;
}

// The latest acknowledgement among those waiting; blocks for one when wait is set. False when the receiver
// has gone.
bool TakeAcks(int ctl, bool wait, std::uint64_t* acked) {
  // Acknowledgements carry running totals, so the newest one replaces the rest: with 64, 128 and
  // 192 waiting, acked ends at 192. Another kind of message leaves acked as it was, which is why
  // callers loop.
  CtlMessage m{};
  if (wait) {
    if (!RecvCtl(ctl, &m)) return false;
    if (m.kind == CtlKind::Ack) *acked = m.a;
  }
  // Failure here usually just means that nothing is waiting. A receiver that has gone is noticed
  // by the next blocking call.
  while (RecvCtl(ctl, &m, MSG_DONTWAIT))
    if (m.kind == CtlKind::Ack) *acked = m.a;
  return true;
}

}  // namespace

std::vector<BYTE> BuildItemMessage(std::size_t* stampOffset) {
  const std::u16string stamp(kStampTemplate);
  std::vector<BYTE> probe = MessageWithDescription(stamp);
  // The filler grows the message by two bytes per character, so an odd gap cannot be closed. A
  // probe of 260 bytes would leave 40, filled by 20 characters.
  if (probe.empty() || probe.size() > kItemBytes || (kItemBytes - probe.size()) % 2 != 0) return {};
  std::vector<BYTE> message = MessageWithDescription(stamp + std::u16string((kItemBytes - probe.size()) / 2, u'x'));
  if (message.size() != kItemBytes) return {};
  // The stamp's text, as UTF-16LE, is found once; every later item only patches its digits.
  std::vector<BYTE> needle;
  for (char16_t c : stamp) {
    needle.push_back(static_cast<BYTE>(c & 0xFF));
    needle.push_back(static_cast<BYTE>(c >> 8));
  }
  auto at = std::search(message.begin(), message.end(), needle.begin(), needle.end());
  if (at == message.end()) return {};
  *stampOffset = static_cast<std::size_t>(at - message.begin());
  return message;
}

int RunPublisher(const std::vector<std::string>& args) {
  PublisherArgs a;
  if (!Parse(args, &a)) {
    std::fprintf(stderr, "publisher: bad arguments\n");
    return 2;
  }
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // paced sends wake on time, not 50 us late
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::size_t offset = 0;
  std::vector<BYTE> message = BuildItemMessage(&offset);
  if (message.empty()) {
    std::fprintf(stderr, "publisher: cannot build a %zu-byte item\n", kItemBytes);
    return 1;
  }
  // Character positions count double in UTF-16LE: the sequence digits start 8 bytes after the
  // offset, the time digits 46. Both pointers rely on message not being resized afterwards.
  BYTE* seqAt = message.data() + offset + 2 * kSeqChar;
  BYTE* timeAt = message.data() + offset + 2 * kTimeChar;

  std::unique_ptr<logsource::LogSource> source;
  if (a.mode == "source") {
    logsource::LogSourceOptions options;
    options.source = u"App";
    source = std::make_unique<logsource::LogSource>(options);
    if (HRESULT hr = source->Start(); FAILED(hr)) {
      std::fprintf(stderr, "publisher: the source does not start: 0x%08x\n", static_cast<unsigned>(hr));
      return 1;
    }
  }
  // Sent after the source has started, because the receiver binds its monitor once it has this
  // message.
  if (!SendCtl(a.ctl, {CtlKind::Hello, offset, message.size()})) return 1;
  CtlMessage go{};
  if (!RecvCtl(a.ctl, &go) || go.kind != CtlKind::Go) return 1;
  if (source) {
    // Go does not prove that the monitor's reader has connected yet, so publishing waits up to 10
    // s for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (source->ReaderCount() == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "publisher: no reader connected\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::uint64_t acked = 0, stalls = 0, stalledNs = 0;
  // Taken after the set-up, so that building the item and waiting for a reader are not charged to
  // publishing.
  const ThreadTimes cpuStart = ThreadTimes::Now();
  const std::uint64_t start = NowNs();
  std::uint64_t last = start;
  for (std::uint64_t i = 0; i < a.items; ++i) {
    if (a.rate) {
      // Due times count from the start and not from the previous send, so delays do not add up: at
      // 10000/s item 5 is due 500000 ns after start. A late publisher sends at once until it has
      // caught up.
      std::uint64_t due = start + static_cast<std::uint64_t>(static_cast<double>(i) * 1e9 / static_cast<double>(a.rate));
      if (NowNs() < due) {
        timespec t{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
        // The wake-up time is absolute, so sleeping again after a signal does not lengthen the
        // wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
      }
    }
    // With nothing acknowledged, item 1000 has to wait; an acknowledgement of 64 brings the gap to
    // 936 and it goes out. kWindow must not be smaller than kAckEvery, or both sides could end up
    // waiting for each other.
    if (i - acked >= kWindow) {
      std::uint64_t before = NowNs();
      ++stalls;
      while (i - acked >= kWindow)
        if (!TakeAcks(a.ctl, true, &acked)) return 1;
      stalledNs += NowNs() - before;
    }
    PatchHex(seqAt, i);
    // Read after pacing and any stall, so the latency covers the delivery and not the time the
    // item was held back here.
    last = NowNs();
    PatchHex(timeAt, last);
    if (source) {
      if (FAILED(source->Publish(std::span<const BYTE>(message)))) return 1;
    } else if (::send(a.data, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
      return 1;
    }
  }
  while (acked < a.items)
    if (!TakeAcks(a.ctl, true, &acked)) return 1;
  SendCtl(a.ctl, {CtlKind::Done, last - start, stalls, stalledNs, ThreadTimes::Now().Since(cpuStart)});
  // The receiver lets go of its monitor first, then closes the control socket.
  CtlMessage rest{};
  while (RecvCtl(a.ctl, &rest)) {
  }
  if (source) source->Stop(std::chrono::milliseconds(200));
  CoUninitialize();
  return 0;
}

}  // namespace kel::bench
