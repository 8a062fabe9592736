/*
 * Turns COM error objects and persisted streams into plain values that tests can compare, and
 * builds byte layouts by hand. The error helpers work in sequence: the object is taken from the
 * thread, queried for the kit's interface and copied field by field into an ErrorView. Problems in
 * the helpers are reported as non-fatal test failures, so the calling test carries on.
 */
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kel::test {

ErrorView Read(IKelErrorInfo* error) {
  ErrorView view;
  EXPECT_EQ(error->GetInfo(&view.time, &view.category, &view.code, &view.result), S_OK);
  // The object offers no count, so entries are read until GetEntry returns something other than
  // S_OK, normally S_FALSE past the last one.
  for (LONG i = 0;; ++i) {
    EntryView e;
    // Fresh strings on each pass start out null, which GetEntry needs because it frees what the
    // variables hold.
    Bstr function, file, description;
    HRESULT hr = error->GetEntry(i, &e.classId, &e.interfaceId, function.Put(), file.Put(), &e.line,
                                 description.Put());
    if (hr != S_OK) break;
    e.function = function.View();
    e.file = file.View();
    e.description = description.View();
    view.entries.push_back(e);
  }
  for (LONG i = 0;; ++i) {
    Bstr name, value;
    if (error->GetProperty(i, name.Put(), value.Put()) != S_OK) break;
    view.properties.emplace_back(name.View(), value.View());
  }
  return view;
}

ComPtr<IErrorInfo> TakeThreadError() {
  ComPtr<IErrorInfo> error;
  // GetErrorInfo hands over the object and clears it from the thread, so a second call finds none.
  GetErrorInfo(0, error.Put());
  return error;
}

ErrorView TakeThreadKelError() {
  auto error = TakeThreadError().As<IKelErrorInfo>();
  if (!error) {
    ADD_FAILURE() << "the thread holds no kit error object";
    return {};
  }
  return Read(error.get());
}

std::vector<BYTE> SaveToBytes(IPersistStream* object) {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  EXPECT_EQ(object->Save(stream.get(), TRUE), S_OK);
  // The position after Save is the number of bytes written, so it must be read before seeking back
  // to the start.
  ULONGLONG size = Position(stream.get());
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  std::vector<BYTE> bytes(size);
  ULONG read = 0;
  if (size) stream->Read(bytes.data(), static_cast<ULONG>(size), &read);
  EXPECT_EQ(read, size);
  return bytes;
}

ComPtr<IStream> StreamOver(const std::vector<BYTE>& bytes) {
  ComPtr<IStream> stream;
  EXPECT_EQ(com::CreateMemoryStream(bytes.data(), bytes.size(), stream.Put()), S_OK);
  return stream;
}

ULONGLONG Position(IStream* stream) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER at{};
  stream->Seek(zero, STREAM_SEEK_CUR, &at);
  return at.QuadPart;
}

Bytes& Bytes::U32(std::uint32_t v) {
  // The lowest byte goes first: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(v >> (8 * i)));
  return *this;
}

// The first three fields are little-endian numbers, but Data4 is a byte array and is copied in
// order.
Bytes& Bytes::Guid(const GUID& g) {
  U32(g.Data1);
  data.push_back(static_cast<BYTE>(g.Data2));
  data.push_back(static_cast<BYTE>(g.Data2 >> 8));
  data.push_back(static_cast<BYTE>(g.Data3));
  data.push_back(static_cast<BYTE>(g.Data3 >> 8));
  data.insert(data.end(), g.Data4, g.Data4 + 8);
  return *this;
}

Bytes& Bytes::Text(std::u16string_view text) {
  // The count is in bytes, not characters: u"ab" gives 2 * 2 + 2 = 6, and an empty text gives 2.
  U32(static_cast<std::uint32_t>(text.size() * 2 + 2));
  for (char16_t c : text) {
    data.push_back(static_cast<BYTE>(c));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return *this;
}

}  // namespace kel::test
