/*
 * Runs a reader against a real pipe whose two ends are both held by the test's own thread. Each
 * case makes a fresh pipe, checks that a read without waiting finds nothing, writes two good items
 * and then one kind of end. It reads until an end is reported, then checks the end, its error and
 * that both items arrived in order. All writing is done before the first blocking read, so that
 * read always has something to return.
 */
#include "protocol/PipeItemReader.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/File.h"
#include "platform/win/PipeListener.h"
#include "platform/win/UniqueHandle.h"
#include "protocol/LogItemMessage.h"
#include "protocol/LoupePipeNames.h"

namespace {

using kel::ComPtr;
using kel::loupe::PipeItemReader;
using End = PipeItemReader::End;

constexpr CLSID kReaderClass = kel::MakeGuid("{7A1E0003-0000-4000-8000-000000000003}");

// The world is a member, so it exists before SetUp starts COM and outlives TearDown.
class PipeItemReading : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kel::testing::RegisterKitComponents();
  }
  void TearDown() override { CoUninitialize(); }

  // The bytes of a real log item that carries this description, which the test later reads back to
  // tell the items apart.
  static std::vector<BYTE> Message(std::u16string_view description) {
    ComPtr<IKelLoupeLogItem> item;
    EXPECT_EQ(CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put())), S_OK);
    item->put_Description(kel::Bstr(description).get());
    return kel::loupe::LogItemMessage(item.get());
  }

  kel::testing::PrivateWorld world_;
};

// Every end of a stream comes after the items read before it, whether they came in one read or several.
TEST_F(PipeItemReading, EachEndOfTheStreamComesAfterWhatCameBeforeIt) {
  std::vector<BYTE> tooLong = Message(u"too long");
  // One byte more than a block holds, the shortest length that comes back truncated.
  tooLong.resize(kel::loupe::kRecordBlockBytes + 1, 0);
  const std::vector<BYTE> unknownClass = {0x5a, 0x17, 0x93, 0x01, 0xc4, 0x2e, 0x77, 0x42, 0x8b, 0x10, 0xfe, 0x6d};
  struct Case {
    const char* name;
    std::vector<std::vector<BYTE>> after;  // written after the two items "0" and "1"
    bool writerCloses;
    End end;
    DWORD error;
  };
  // The inner braces of the first case make one empty message, while the last case has no message
  // at all and ends by the close alone.
  const Case cases[] = {
      {"a zero-size message", {{}}, false, End::Stream, ERROR_SUCCESS},
      {"a message longer than a block", {tooLong}, false, End::ReadFailed, ERROR_MORE_DATA},
      {"a message that cannot be rebuilt", {unknownClass}, false, End::RebuildFailed, ERROR_SUCCESS},
      {"the writer's close", {}, true, End::ReadFailed, ERROR_BROKEN_PIPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string name = kel::loupe::BuildDataPipeName(u".", u"Reader");
    kel::win::PipeListener listener = kel::win::PipeListener::Bind(name);
    ASSERT_TRUE(listener.IsOpen());
    // The reading end opens before the writing end is accepted, so a single thread can do both.
    kel::win::UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(pipe);
    DWORD error = 0;
    kel::win::PipeConnection writer = listener.Accept(&error);
    ASSERT_TRUE(writer.IsOpen()) << error;

    PipeItemReader reader;
    std::vector<ComPtr<IKelLoupeLogItem>> items;
    kel::KelErrorContext ctx(kReaderClass, u"Read");
    // Nothing waits yet: a read that must not block says so and changes nothing.
    PipeItemReader::Outcome read = reader.Read(ctx, pipe.get(), kel::win::Flow::NoWait, &items);
    // None is also what lets the loop below start.
    EXPECT_EQ(read.end, End::None);
    EXPECT_TRUE(items.empty());

    for (const auto& m : {Message(u"0"), Message(u"1")}) ASSERT_EQ(writer.Write(m.data(), m.size()), ERROR_SUCCESS);
    for (const auto& m : c.after) ASSERT_EQ(writer.Write(m.data(), m.size()), ERROR_SUCCESS);
    // The two items are still in the pipe at this point and must be read before the broken pipe is
    // reported.
    if (c.writerCloses) writer.Close();
    while (read.end == End::None) read = reader.Read(ctx, pipe.get(), kel::win::Flow::Block, &items);
    EXPECT_EQ(read.end, c.end);
    EXPECT_EQ(read.error, c.error);
    // A failed rebuild leaves error at ERROR_SUCCESS, so the exception is the only sign of its
    // cause.
    EXPECT_EQ(read.failure != nullptr, c.end == End::RebuildFailed);
    // Stops the test here on a wrong count, since the loop below indexes both items.
    ASSERT_EQ(items.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      kel::Bstr text;
      items[i]->get_Description(text.Put());
      EXPECT_EQ(text.View(), i == 0 ? u"0" : u"1");
    }
  }
}

}  // namespace
