#pragma once
// The bare sd-bus peer the bus benchmarks compare against: a connection of its own on a thread of its own,
// serving org.kel.Bench at /bench under the name org.kel.BareBench, with no kit code on either side.
//   Echo(s) -> s       answers with the string it got
//   Take(s) -> ()      takes the string and answers nothing: a call whose server does no work
//   Signals(i) -> ()   emits that many Note(s) signals first
#include <atomic>
#include <string>
#include <thread>

namespace kel::bench {

inline constexpr char kBareName[] = "org.kel.BareBench";

class BareBusPeer {
 public:
  // Connects to the session bus and takes kBareName before it returns.
  explicit BareBusPeer(std::string signalPayload);
  ~BareBusPeer();
  BareBusPeer(const BareBusPeer&) = delete;
  BareBusPeer& operator=(const BareBusPeer&) = delete;

 private:
  void Serve(std::atomic<bool>* ready);

  const std::string payload_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Round trips a second: calls times member (Echo or Take) with text, each waiting for its reply, on a connection
// opened for the run.
double BareCallRate(const char* member, const std::string& text, int calls);

}  // namespace kel::bench
