/*
 * Checks that frames survive cutting of the byte stream and that bad headers are refused. One test
 * writes five frames and parses them back at several piece sizes; the other feeds the parser short
 * hand-made inputs.
 */
#include "platform/win/RelayFrame.h"

#include <gtest/gtest.h>

#include "platform/win/WinError.h"

namespace {

using kel::win::FrameKind;
using kel::win::FrameParser;

TEST(RelayFrameTest, FramesComeOutWholeHoweverTheStreamIsCut) {
  std::string stream;
  kel::win::AppendFrame(&stream, FrameKind::Ready, kel::win::kRelayGreeting);
  kel::win::AppendFrame(&stream, FrameKind::Message, "");
  kel::win::AppendFrame(&stream, FrameKind::Message, std::string("a\0b", 3));
  kel::win::AppendFrame(&stream, FrameKind::Message, std::string(kel::win::kMaxRelayMessage, 'x'));
  kel::win::AppendErrorFrame(&stream, ERROR_BROKEN_PIPE, "gone");
  // The greeting has 16 characters, hence 0x10 in the lowest byte.
  EXPECT_EQ(stream.substr(0, 5), std::string("R\x10\0\0\0", 5));  // kind, then the length, little-endian

  // Pieces of 1 and 3 cut through the 5-byte headers; the last size delivers all five frames in
  // one Feed, so the inner loop must drain them.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    FrameParser parser;
    // The bodies are copied to strings, since a view does not outlive the next call.
    std::vector<std::pair<FrameKind, std::string>> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      parser.Feed(stream.data() + at, std::min(piece, stream.size() - at));
      FrameKind kind{};
      std::string_view body;
      while (parser.Next(&kind, &body) == FrameParser::Status::Frame) frames.emplace_back(kind, body);
    }
    ASSERT_EQ(frames.size(), 5u) << piece;
    EXPECT_EQ(frames[0].second, kel::win::kRelayGreeting);
    EXPECT_EQ(frames[1].second, "");
    EXPECT_EQ(frames[2].second, std::string("a\0b", 3));
    EXPECT_EQ(frames[3].second.size(), kel::win::kMaxRelayMessage);
    DWORD error = 0;
    std::string text;
    EXPECT_EQ(frames[4].first, FrameKind::Error);
    ASSERT_TRUE(kel::win::ParseErrorBody(frames[4].second, &error, &text));
    EXPECT_EQ(error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(text, "gone");
    EXPECT_TRUE(parser.Empty());
  }
}

TEST(RelayFrameTest, AnUnknownKindOrAnOversizedLengthIsABrokenStream) {
  std::string tooLong;
  kel::win::AppendFrame(&tooLong, FrameKind::Message, std::string(kel::win::kMaxRelayMessage + 1, 'x'));
  // W is no frame kind; the other two fail on length alone, 65537 and 4294967295, before their
  // bodies arrive.
  for (std::string bytes : {std::string("Welcome to web3\n"), tooLong.substr(0, 5), std::string("M\xFF\xFF\xFF\xFF", 5)}) {
    FrameParser parser;
    parser.Feed(bytes.data(), bytes.size());
    FrameKind kind{};
    std::string_view body;
    EXPECT_EQ(parser.Next(&kind, &body), FrameParser::Status::Broken) << bytes;
  }
  FrameParser partial;
  partial.Feed("M\x04\0", 3);
  FrameKind kind{};
  std::string_view body;
  // Three bytes are less than the 5-byte header, so this is incomplete, not broken.
  EXPECT_EQ(partial.Next(&kind, &body), FrameParser::Status::NeedMore);
}

}  // namespace
