#pragma once
// Splits loupe-source's standard input into lines, in time linear in the input and holding at most one
// line's worth of bytes: a line longer than kMaxLineBytes is not kept but reported once as over-long when
// its end arrives, however long it grows (input without any line end costs no memory).
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kel::tools {

class LineReader {
 public:
  // Far above what fits one data-pipe message (1024 bytes, the description in UTF-16), so no line that could
  // be published is refused for its length here.
  static constexpr std::size_t kMaxLineBytes = 4096;

  struct Line {
    std::string_view text;  // without the line end; empty for an over-long line; valid during the call only
    bool overLong = false;
  };

  // Hands every line that chunk completes to take(const Line&), in order. take returns false to stop: the rest
  // of chunk is dropped.
  template <class Take>
  void Feed(std::string_view chunk, Take&& take) {
    while (!chunk.empty()) {
      const void* end = std::memchr(chunk.data(), '\n', chunk.size());
      std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - chunk.data()) : chunk.size();
      Keep(chunk.substr(0, length));
      if (!end) return;
      chunk.remove_prefix(length + 1);
      bool more = take(Line{overLong_ ? std::string_view() : std::string_view(pending_), overLong_});
      pending_.clear();
      overLong_ = false;
      if (!more) return;
    }
  }

  // At the end of input: the last line when it had no line end.
  std::optional<Line> Finish() {
    if (pending_.empty() && !overLong_) return std::nullopt;
    Line last{overLong_ ? std::string_view() : std::string_view(pending_), overLong_};
    overLong_ = false;
    return last;
  }

 private:
  void Keep(std::string_view part) {
    if (overLong_) return;
    if (pending_.size() + part.size() > kMaxLineBytes) {
      overLong_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      return;
    }
    pending_.append(part);
  }

  std::string pending_;
  bool overLong_ = false;
};

}  // namespace kel::tools
