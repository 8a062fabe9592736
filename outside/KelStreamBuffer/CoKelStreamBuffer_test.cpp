/*
 * Tests the stream buffer first on its own and then in its real use, rebuilding log items from
 * message bytes. The first tests call the class directly through Over. The ItemRebuild tests
 * register the built libraries, save an item with OleSaveToStream, and load the bytes again
 * through a stream buffer made by CoCreateInstance. An item counts as rebuilt correctly when
 * saving it again gives the original bytes.
 */
#include "outside/KelStreamBuffer/CoKelStreamBuffer.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "platform/testing/PrivateWorld.h"

namespace kel::streambuffer {
namespace {

// The buffer only borrows the vector's memory, so callers pass a named vector that outlives it and
// is not resized meanwhile.
ComPtr<CoKelStreamBuffer> Over(const std::vector<BYTE>& bytes) {
  ComPtr<CoKelStreamBuffer> buffer;
  EXPECT_EQ(com::MakeObject(&buffer), S_OK);
  EXPECT_EQ(buffer->SetBuffer(bytes.data(), static_cast<ULONG>(bytes.size())), S_OK);
  return buffer;
}

TEST(KelStreamBuffer, ReadsTheLentBytesInPlaceFromTheStart) {
  std::vector<BYTE> bytes = {1, 2, 3, 4, 5};
  auto buffer = Over(bytes);
  ComPtr<IStream> stream = buffer.As<IStream>();
  ASSERT_TRUE(stream);
  BYTE out[8] = {};
  ULONG got = 0;
  ASSERT_EQ(stream->Read(out, 2, &got), S_OK);
  EXPECT_EQ(got, 2u);
  bytes[2] = 9;  // in place: the stream sees what the caller's bytes hold now
  // Three of the five bytes are left, so asking for 8 delivers 3 and reports the short read with
  // S_FALSE.
  EXPECT_EQ(stream->Read(out, 8, &got), S_FALSE);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(stream->Read(out, 1, &got), S_FALSE);
  EXPECT_EQ(got, 0u);

  // SetBuffer starts over at position 0.
  std::vector<BYTE> other = {7};
  ASSERT_EQ(buffer->SetBuffer(other.data(), 1), S_OK);
  ASSERT_EQ(stream->Read(out, 1, &got), S_OK);
  EXPECT_EQ(out[0], 7);
  ULONG size = 0;
  ASSERT_EQ(buffer->GetSize(&size), S_OK);
  EXPECT_EQ(size, 1u);
}

TEST(KelStreamBuffer, SeeksWithinAndRefusesWritesAndNegativePositions) {
  std::vector<BYTE> bytes = {10, 11, 12, 13};
  auto buffer = Over(bytes);
  LARGE_INTEGER move{};
  ULARGE_INTEGER at{};
  move.QuadPart = -1;
  // One before the end of 4 bytes is position 3, the byte 13.
  ASSERT_EQ(buffer->Seek(move, STREAM_SEEK_END, &at), S_OK);
  EXPECT_EQ(at.QuadPart, 3u);
  BYTE b = 0;
  // The read also moves the position to 4, from which the refused move of -5 below would reach -1.
  // A null count pointer is accepted.
  ASSERT_EQ(buffer->Read(&b, 1, nullptr), S_OK);
  EXPECT_EQ(b, 13);
  move.QuadPart = -5;
  EXPECT_EQ(buffer->Seek(move, STREAM_SEEK_CUR, &at), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(buffer->Write(&b, 1, nullptr), STG_E_ACCESSDENIED);
  STATSTG stat{};
  ASSERT_EQ(buffer->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 4u);
}

TEST(KelStreamBuffer, NullBytesWithACountAreRefusedWithRichError) {
  ComPtr<CoKelStreamBuffer> buffer;
  ASSERT_EQ(com::MakeObject(&buffer), S_OK);
  // Clears the thread's error object first, so the one found below can only come from SetBuffer.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(buffer->SetBuffer(nullptr, 4), E_POINTER);
  EXPECT_EQ(buffer->InterfaceSupportsErrorInfo(IID_IKelStreamBuffer), S_OK);
  ComPtr<IErrorInfo> error;
  EXPECT_EQ(GetErrorInfo(0, error.Put()), S_OK);
  EXPECT_EQ(buffer->SetBuffer(nullptr, 0), S_OK);
}

// The kit's rebuild of one message: a fresh stream buffer over the bytes, OleLoadFromStream asking for the
// log item interface, both classes found through the registry.
class ItemRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    for (const char* name : {"libKelStreamBuffer.so", "libKelLoupeLogItem.so"}) {
      void* lib = dlopen((testing::BinDir() / name).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_TRUE(lib) << dlerror();
      auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
      ASSERT_TRUE(reg);
      ASSERT_EQ(reg(), S_OK) << name;
      // The handle is needed only to register. CoCreateInstance and OleLoadFromStream later find
      // the libraries through the registry.
      dlclose(lib);
    }
  }
  void TearDown() override { CoUninitialize(); }

  // Returns the item, or null with the failure in result. The message must stay alive during the
  // call, since the stream reads it in place; the buffer and stream are released on return, while
  // the item lives on.
  ComPtr<IKelLoupeLogItem> Rebuild(const std::vector<BYTE>& message, HRESULT* result) {
    ComPtr<IKelStreamBuffer> buffer;
    EXPECT_EQ(CoCreateInstance(CLSID_KelStreamBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(buffer.Put())),
              S_OK);
    EXPECT_EQ(buffer->SetBuffer(message.data(), static_cast<ULONG>(message.size())), S_OK);
    ComPtr<IStream> stream = buffer.As<IStream>();
    ComPtr<IKelLoupeLogItem> item;
    *result = OleLoadFromStream(stream.get(), IID_PPV_ARGS(item.Put()));
    return item;
  }

  testing::PrivateWorld world;
};

// Gives the bytes as OleSaveToStream writes them: the 16-byte class id, then the item's own data.
// They are copied out because the memory stream is released on return. The cast relies on
// CreateMemoryStream handing out a com::MemoryStream.
std::vector<BYTE> MessageOf(logitem::CoKelLoupeLogItem* item) {
  ComPtr<IStream> stream;
  EXPECT_EQ(com::CreateMemoryStream(nullptr, 0, stream.Put()), S_OK);
  EXPECT_EQ(OleSaveToStream(static_cast<IPersistStream*>(item), stream.get()), S_OK);
  auto content = static_cast<com::MemoryStream*>(stream.get())->Content();
  return std::vector<BYTE>(content.begin(), content.end());
}

TEST_F(ItemRebuild, A300ByteMessageAndItsRecordedBlockRebuildToTheSameItem) {
  ComPtr<logitem::CoKelLoupeLogItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  item->put_Source(Bstr(u"App").get());
  item->put_Severity(2);
  ComPtr<IKelLoupeLogParams> params;
  item->get_Parameters(params.Put());
  params->Add(Bstr(u"n").get(), Variant::I4(5));
  // Pad the description so the whole message is exactly 300 bytes.
  std::size_t base = MessageOf(item.get()).size();
  // Sets aside 2 bytes for what a text takes beyond its characters, then halves the rest because
  // each character takes 2. If the message were 150 bytes without a description, 74 characters
  // would fill it up to 300. The assertion below confirms the sum.
  std::u16string description((300 - base - 2) / 2, u'd');
  item->put_Description(Bstr(description).get());
  std::vector<BYTE> message = MessageOf(item.get());
  ASSERT_EQ(message.size(), 300u);

  std::vector<BYTE> block = message;
  // The same message followed by zeros up to 1024 bytes: loading must stop at the item's own end
  // and ignore the padding.
  block.resize(1024, 0);
  HRESULT fromPipe = E_FAIL, fromBlock = E_FAIL;
  auto a = Rebuild(message, &fromPipe);
  auto b = Rebuild(block, &fromBlock);
  ASSERT_EQ(fromPipe, S_OK);
  ASSERT_EQ(fromBlock, S_OK);
  ComPtr<logitem::CoKelLoupeLogItem> again;
  ASSERT_EQ(com::MakeObject(&again), S_OK);
  // Compares by saving each rebuilt item again, which covers all the fields that are saved without
  // naming them here.
  for (auto* rebuilt : {a.get(), b.get()}) {
    std::vector<BYTE> bytes(loupe::kMaxItemDataBytes);
    ComPtr<IStream> stream;
    ASSERT_EQ(com::CreateMemoryStream(nullptr, 0, stream.Put()), S_OK);
    ASSERT_EQ(OleSaveToStream(ComPtr<IKelLoupeLogItem>::Share(rebuilt).As<IPersistStream>().get(), stream.get()),
              S_OK);
    auto content = static_cast<com::MemoryStream*>(stream.get())->Content();
    EXPECT_EQ(std::vector<BYTE>(content.begin(), content.end()), message);
  }
}

TEST_F(ItemRebuild, DamagedMessagesFailWithoutAnItem) {
  ComPtr<logitem::CoKelLoupeLogItem> item;
  ASSERT_EQ(com::MakeObject(&item), S_OK);
  std::vector<BYTE> message = MessageOf(item.get());
  HRESULT hr = S_OK;
  // 40 bytes keep the whole class id and 24 bytes of data, so the class is found and the failure
  // comes from loading the item itself.
  std::vector<BYTE> cut(message.begin(), message.begin() + 40);
  EXPECT_FALSE(Rebuild(cut, &hr));
  EXPECT_TRUE(FAILED(hr));
  std::vector<BYTE> unknownClass = message;
  // Changes the first byte of the class id, so the message names a class that is not registered
  // and fails before any item data is read.
  unknownClass[0] ^= 0xFF;
  EXPECT_FALSE(Rebuild(unknownClass, &hr));
  EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace kel::streambuffer
