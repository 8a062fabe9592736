#pragma once
// What the two processes of bench_inproc_throughput say to each other, and where the sequence number and the
// publish time sit inside the 300-byte item message they both know.
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "bench/inproc_cpu.h"

namespace kel::bench {

inline constexpr std::size_t kItemBytes = 300;
inline constexpr std::uint64_t kWindow = 1000;  // items published and not yet acknowledged, at most
inline constexpr std::uint64_t kAckEvery = 64;  // the receiver acknowledges every this many items

// The description starts with this text; the hex digits are patched per item.
//   seq=XXXXXXXXXXXXXXXX t=XXXXXXXXXXXXXXXX <filler>
inline constexpr char16_t kStampTemplate[] = u"seq=0000000000000000 t=0000000000000000 ";
inline constexpr std::size_t kSeqChar = 4;    // first hex digit of the sequence number
inline constexpr std::size_t kTimeChar = 23;  // first hex digit of the publish time (CLOCK_MONOTONIC ns)
inline constexpr std::size_t kHexDigits = 16;

enum class CtlKind : std::uint64_t {
  Hello = 1,  // publisher -> receiver: a = byte offset of the description text in the message, b = its size
  Go = 2,     // receiver -> publisher: the sink is advised (or the bare reader ready); start publishing
  Ack = 3,    // receiver -> publisher: a = items received so far
  Done = 4,   // publisher -> receiver: a = ns from first to last publish, b = window stalls, c = ns stalled,
              // cpu = what its threads used from the first publish to the last acknowledgement
};

struct CtlMessage {
  CtlKind kind;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  CpuSplit cpu{};
};

inline std::uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// One control message per call; false when the peer is gone.
inline bool SendCtl(int fd, const CtlMessage& m) {
  for (;;) {
    ssize_t n = ::send(fd, &m, sizeof m, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}
inline bool RecvCtl(int fd, CtlMessage* m, int flags = 0) {
  for (;;) {
    ssize_t n = ::recv(fd, m, sizeof *m, flags);
    if (n == static_cast<ssize_t>(sizeof *m)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// UTF-16LE hex digits in place, most significant first.
inline void PatchHex(unsigned char* at, std::uint64_t value) {
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    unsigned digit = static_cast<unsigned>(value >> (4 * (kHexDigits - 1 - i))) & 0xF;
    at[2 * i] = static_cast<unsigned char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    at[2 * i + 1] = 0;
  }
}

// Reads 16 hex digits of UTF-16 text; characters are taken as they come (the publisher wrote them).
template <class Char>
std::uint64_t ParseHex(const Char* text) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    unsigned c = static_cast<unsigned>(text[i]);
    v = (v << 4) | (c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

// The same from the raw message: UTF-16LE code units.
inline std::uint64_t ParseHexBytes(const unsigned char* at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    unsigned c = at[2 * i];
    v = (v << 4) | (c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

}  // namespace kel::bench
