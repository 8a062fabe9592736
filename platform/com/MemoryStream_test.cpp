/*
 * Tests the memory stream mostly through IStream, using a seek by zero to learn the position and
 * Stat to learn the size. Where the bytes themselves matter, a test casts to MemoryStream and
 * compares Content. The cases concentrate on the edges: short reads, refused seeks, gaps,
 * shrinking below the position, and clones writing into shared bytes.
 */
#include "platform/com/MemoryStream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kel::ComPtr;

LARGE_INTEGER Move(LONGLONG v) {
  LARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}

// The stream copies the bytes, so a temporary string may be passed.
ComPtr<IStream> StreamOf(const std::string& bytes) {
  ComPtr<IStream> s;
  EXPECT_EQ(kel::com::CreateMemoryStream(bytes.data(), bytes.size(), s.Put()), S_OK);
  return s;
}

// Moving by zero from the current position reports it without changing it.
ULONGLONG Position(IStream* s) {
  ULARGE_INTEGER at{};
  EXPECT_EQ(s->Seek(Move(0), STREAM_SEEK_CUR, &at), S_OK);
  return at.QuadPart;
}

ULONGLONG Size(IStream* s) {
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.type, STGTY_STREAM);
  EXPECT_EQ(st.pwcsName, nullptr);
  return st.cbSize.QuadPart;
}

TEST(MemoryStream, ReadPastTheEndGivesWhatExistsWithSFalse) {
  ComPtr<IStream> s = StreamOf("hello");
  char buffer[8] = {};
  // Starts at a count that no read here returns, so a Read that failed to set it would be noticed.
  ULONG read = 99;
  EXPECT_EQ(s->Read(buffer, 3, &read), S_OK);
  EXPECT_EQ(read, 3u);
  // Three of the five bytes are gone, so a request for 8 gets 2 and S_FALSE.
  EXPECT_EQ(s->Read(buffer, 8, &read), S_FALSE);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  EXPECT_EQ(s->Read(buffer, 8, &read), S_FALSE);
  EXPECT_EQ(read, 0u);
  // At the end, a request for nothing is still fully met, hence S_OK and not S_FALSE.
  EXPECT_EQ(s->Read(buffer, 0, &read), S_OK);
  EXPECT_EQ(s->Read(nullptr, 1, &read), STG_E_INVALIDPOINTER);
}

TEST(MemoryStream, SeekRules) {
  ComPtr<IStream> s = StreamOf("0123456789");
  // The rows run in order on one stream, each starting where the last one ended: 4, then +2 gives
  // 6, then -6 gives 0. A refused row therefore repeats the position of the row before it.
  struct Case {
    LONGLONG move;
    DWORD origin;
    HRESULT hr;
    ULONGLONG position;  // afterwards
  } cases[] = {
      {4, STREAM_SEEK_SET, S_OK, 4},
      {2, STREAM_SEEK_CUR, S_OK, 6},
      {-6, STREAM_SEEK_CUR, S_OK, 0},
      {-1, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 0},
      {-3, STREAM_SEEK_END, S_OK, 7},
      {-11, STREAM_SEEK_END, STG_E_INVALIDFUNCTION, 7},
      {-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 7},
      {5, STREAM_SEEK_END, S_OK, 15},  // beyond the end is allowed
      {0, 3, STG_E_INVALIDFUNCTION, 15},
      {0x7FFFFFFFFFFFFFFF, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 15},
  };
  for (const Case& c : cases) {
    ULARGE_INTEGER at{};
    // The last row adds the largest signed 64-bit value to 15, which must be refused as an
    // overflow and not wrap to a negative position.
    EXPECT_EQ(s->Seek(Move(c.move), c.origin, &at), c.hr) << c.move << " from " << c.origin;
    EXPECT_EQ(Position(s.get()), c.position) << c.move << " from " << c.origin;
  }
  EXPECT_EQ(Size(s.get()), 10u);  // seeking never grows
}

TEST(MemoryStream, WritesGrowTheStreamAndFillGapsWithZeros) {
  ComPtr<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.Put()), S_OK);
  EXPECT_EQ(Size(s.get()), 0u);
  ULONG written = 0;
  ASSERT_EQ(s->Write("abc", 3, &written), S_OK);
  EXPECT_EQ(written, 3u);
  // Two past the end of 3 bytes is position 5, so the next write fills 5 and 6, leaves 3 and 4 as
  // the gap and makes the size 7.
  ASSERT_EQ(s->Seek(Move(2), STREAM_SEEK_END, nullptr), S_OK);
  ASSERT_EQ(s->Write("xy", 2, nullptr), S_OK);
  EXPECT_EQ(Size(s.get()), 7u);
  ASSERT_EQ(s->Seek(Move(1), STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(s->Write("BCD", 3, nullptr), S_OK);  // overwrites inside, then one byte of the gap
  auto* memory = static_cast<kel::com::MemoryStream*>(s.get());
  auto content = memory->Content();
  // The explicit length 7 is needed because the expected text has a null at index 4, where a plain
  // literal would stop.
  EXPECT_EQ(std::string(content.begin(), content.end()), std::string("aBCD\0xy", 7));

  ULARGE_INTEGER size;
  size.QuadPart = 2;
  ASSERT_EQ(s->SetSize(size), S_OK);
  EXPECT_EQ(Size(s.get()), 2u);
  EXPECT_EQ(Position(s.get()), 4u);  // SetSize leaves the position alone
  char c;
  ULONG read = 9;
  // The position is 4 and the size now 2, so there is nothing to read, though this is no error.
  EXPECT_EQ(s->Read(&c, 1, &read), S_FALSE);
  EXPECT_EQ(read, 0u);

  // A non-null handle is refused without being used, so the address of a local will do.
  void* someMemory = &c;
  EXPECT_EQ(CreateStreamOnHGlobal(someMemory, TRUE, s.Put()), E_INVALIDARG);
}

TEST(MemoryStream, CloneSharesBytesWithItsOwnPosition) {
  ComPtr<IStream> s = StreamOf("abcdef");
  ASSERT_EQ(s->Seek(Move(2), STREAM_SEEK_SET, nullptr), S_OK);
  ComPtr<IStream> clone;
  ASSERT_EQ(s->Clone(clone.Put()), S_OK);
  EXPECT_EQ(Position(clone.get()), 2u);
  ASSERT_EQ(clone->Write("XY", 2, nullptr), S_OK);
  char buffer[2];
  // The clone wrote over shared bytes 2 and 3, and s, still at 2, reads them back.
  ASSERT_EQ(s->Read(buffer, 2, nullptr), S_OK);
  EXPECT_EQ(std::string(buffer, 2), "XY");
  EXPECT_EQ(Position(clone.get()), 4u);
}

TEST(MemoryStream, CopyToCopiesFromThePositionAndReportsCounts) {
  ComPtr<IStream> s = StreamOf("0123456789");
  ComPtr<IStream> target;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, target.Put()), S_OK);
  ASSERT_EQ(s->Seek(Move(3), STREAM_SEEK_SET, nullptr), S_OK);
  ULARGE_INTEGER cb, read, written;
  // More than the 7 bytes left after position 3, so the copy stops at the end and the counts
  // report 7.
  cb.QuadPart = 100;
  ASSERT_EQ(s->CopyTo(target.get(), cb, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 7u);
  EXPECT_EQ(written.QuadPart, 7u);
  EXPECT_EQ(Position(s.get()), 10u);
  auto content = static_cast<kel::com::MemoryStream*>(target.get())->Content();
  EXPECT_EQ(std::string(content.begin(), content.end()), "3456789");

  // Onto itself: appends what it reads, from a buffer of its own.
  ASSERT_EQ(s->Seek(Move(0), STREAM_SEEK_SET, nullptr), S_OK);
  ComPtr<IStream> clone;
  ASSERT_EQ(s->Clone(clone.Put()), S_OK);
  ASSERT_EQ(clone->Seek(Move(0), STREAM_SEEK_END, nullptr), S_OK);
  cb.QuadPart = 4;
  ASSERT_EQ(s->CopyTo(clone.get(), cb, &read, &written), S_OK);
  // Taken from s although the clone did the writing, as both share the bytes: 4 bytes appended to
  // 10 give 14. The earlier view showed the content of target.
  content = static_cast<kel::com::MemoryStream*>(s.get())->Content();
  EXPECT_EQ(std::string(content.begin(), content.end()), "01234567890123");
  EXPECT_EQ(s->CopyTo(nullptr, cb, nullptr, nullptr), STG_E_INVALIDPOINTER);
}

}  // namespace
