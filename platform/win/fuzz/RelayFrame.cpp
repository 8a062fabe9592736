// The relay's framing: the frames taken out of a stream, and where it breaks, do not depend on how the
// stream is cut into reads, and each frame written again gives the bytes it was read from. The first byte
// picks the cuts.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/fuzz/FuzzCheck.h"
#include "platform/win/RelayFrame.h"

namespace {

using kel::win::FrameKind;
using kel::win::FrameParser;

struct Parsed {
  std::string frames;  // every frame taken, written again
  bool broken = false;
};

// Feeds the stream in pieces of the sizes given (cycled), taking every frame after each piece.
Parsed Parse(std::string_view stream, const std::vector<std::size_t>& pieces) {
  Parsed out;
  FrameParser parser;
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size() && !out.broken; ++i) {
    std::size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
    parser.Feed(stream.data() + at, n);
    at += n;
    FrameKind kind;
    std::string_view body;
    for (FrameParser::Status s; (s = parser.Next(&kind, &body)) != FrameParser::Status::NeedMore;) {
      if (s == FrameParser::Status::Broken) {
        out.broken = true;
        break;
      }
      kel::win::AppendFrame(&out.frames, kind, body);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  Parsed whole = Parse(stream, {stream.size() + 1});
  KEL_FUZZ_CHECK(stream.substr(0, whole.frames.size()) == whole.frames);
  std::vector<std::size_t> pieces;
  for (unsigned seed = data[0], k = 0; k < 8; ++k, seed = seed * 37 + 11) pieces.push_back(1 + seed % 23);
  Parsed cut = Parse(stream, pieces);
  KEL_FUZZ_CHECK(cut.frames == whole.frames && cut.broken == whole.broken);
  return 0;
}
