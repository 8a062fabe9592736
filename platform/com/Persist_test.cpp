/*
 * Sends an object through OleSaveToStream and OleLoadFromStream and checks that failed loads hand
 * out nothing. The fixture registers a factory for a payload class whose data is a length and a
 * text, so that loading can create it from the class id in the stream. The Saved helper produces a
 * stream already rewound for loading, and the failure cases build streams that break at successive
 * steps: class id, activation, Load and the final interface query.
 */
#include "platform/com/Persist.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/com/Activation.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/MemoryStream.h"
#include "platform/testing/PrivateWorld.h"

namespace {

using kel::ComPtr;

struct IPayload : IUnknown {
  using BaseInterface = IUnknown;
  KEL_INTERFACE_ID("{7A1E0006-0000-4000-8000-000000000006}");
  virtual std::string& Text() = 0;
};

constexpr CLSID CLSID_Payload = kel::MakeGuid("{7A1E6006-0000-4000-8000-000000000006}");

// Persists as a 32-bit length and that many bytes; a length of 0xFFFFFFFF makes Load fail.
class CoPayload final : public kel::com::Object<CoPayload, IPayload, IPersistStream> {
 public:
  std::string& Text() override { return text_; }

  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override { *id = CLSID_Payload; return S_OK; }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(IStream* stm) override {
    std::uint32_t n = 0;
    ULONG read = 0;
    // The marker length is refused before the resize, which would otherwise ask for almost 4 GB.
    if (stm->Read(&n, 4, &read) != S_OK || n == 0xFFFFFFFF) return E_FAIL;
    text_.resize(n);
    if (stm->Read(text_.data(), n, &read) != S_OK) return E_FAIL;
    dirty_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(IStream* stm, BOOL clearDirty) override {
    auto n = static_cast<std::uint32_t>(text_.size());
    // The length goes first because Load needs it to size the text: "x" becomes four bytes holding
    // 1 and then one character.
    HRESULT hr = stm->Write(&n, 4, nullptr);
    if (SUCCEEDED(hr)) hr = stm->Write(text_.data(), n, nullptr);
    // The flag changes only after both writes succeed, so a failed save leaves the object dirty.
    if (SUCCEEDED(hr) && clearDirty) dirty_ = false;
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }

 private:
  std::string text_;
  // A new object starts dirty, so an S_FALSE from IsDirty shows that a Load or a clearing Save has
  // run.
  bool dirty_ = true;
};

class OleStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ComPtr<IClassFactory> factory;
    // OleLoadFromStream creates the object with CoCreateInstance, so the class object registered
    // here has to be a factory.
    ASSERT_EQ(kel::com::CreateObject<kel::com::ClassFactory<CoPayload>>(nullptr, IID_PPV_ARGS(factory.Put())), S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_Payload, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }
  void TearDown() override { CoRevokeClassObject(cookie_); }

  static ComPtr<IStream> Saved(const std::string& text) {
    ComPtr<CoPayload> object;
    EXPECT_EQ(kel::com::MakeObject(&object), S_OK);
    object->Text() = text;
    ComPtr<IStream> stream;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
    EXPECT_EQ(OleSaveToStream(static_cast<IPersistStream*>(object.get()), stream.get()), S_OK);
    // Holds because OleSaveToStream passes TRUE to Save as the request to clear the flag.
    EXPECT_EQ(object->IsDirty(), S_FALSE);
    LARGE_INTEGER zero{};
    // Saving leaves the position after the written data. Without this rewind a load would not
    // start at the class id.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
  }

  kel::testing::PrivateWorld world_;
  DWORD cookie_ = 0;
};

TEST_F(OleStreams, SaveWritesTheClassIdThenTheObjectAndLoadRebuildsIt) {
  ComPtr<IStream> stream = Saved("three hundred bytes, give or take");
  auto bytes = static_cast<kel::com::MemoryStream*>(stream.get())->Content();
  // The class id, the length and the 33 characters of the text make 53 bytes.
  ASSERT_EQ(bytes.size(), 16u + 4u + 33u);
  CLSID written;
  std::memcpy(&written, bytes.data(), 16);
  EXPECT_EQ(written, CLSID_Payload);

  ComPtr<IPayload> loaded;
  ASSERT_EQ(OleLoadFromStream(stream.get(), IID_PPV_ARGS(loaded.Put())), S_OK);
  EXPECT_EQ(loaded->Text(), "three hundred bytes, give or take");
  EXPECT_EQ(loaded.As<IPersistStream>()->IsDirty(), S_FALSE);
  ULARGE_INTEGER at{};
  // Moving by zero from the current position reports the position without changing it.
  stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &at);
  EXPECT_EQ(at.QuadPart, bytes.size());  // the stream is left after the object
}

TEST_F(OleStreams, LoadFailuresReturnNoObject) {
  ComPtr<IUnknown> out;
  // Shorter than a class id.
  ComPtr<IStream> shortStream;
  // ReadClassStm compares the count read with 16, so ten bytes give STG_E_READFAULT even if the
  // stream reports no error.
  ASSERT_EQ(kel::com::CreateMemoryStream("0123456789", 10, shortStream.Put()), S_OK);
  EXPECT_EQ(OleLoadFromStream(shortStream.get(), IID_PPV_ARGS(out.Put())), STG_E_READFAULT);
  EXPECT_FALSE(out);

  // A class nobody registered: the activation result passes through.
  ComPtr<IStream> unknown;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, unknown.Put()), S_OK);
  ASSERT_EQ(WriteClassStm(unknown.get(), kel::MakeGuid("{7A1E6007-0000-4000-8000-000000000007}")), S_OK);
  unknown->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(OleLoadFromStream(unknown.get(), IID_PPV_ARGS(out.Put())), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(out);

  // The object's own Load fails.
  ComPtr<IStream> broken;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, broken.Put()), S_OK);
  // A registered class id carries the load past activation, so the E_FAIL below comes from
  // CoPayload::Load.
  ASSERT_EQ(WriteClassStm(broken.get(), CLSID_Payload), S_OK);
  std::uint32_t bad = 0xFFFFFFFF;
  broken->Write(&bad, 4, nullptr);
  broken->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(OleLoadFromStream(broken.get(), IID_PPV_ARGS(out.Put())), E_FAIL);
  EXPECT_FALSE(out);

  // Loaded, but without the interface asked for.
  ComPtr<IStream> good = Saved("x");
  // The payload loads completely before the interface query fails. The local pointer in
  // OleLoadFromStream then releases the object.
  EXPECT_EQ(OleLoadFromStream(good.get(), __uuidof(IStream), out.PutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(out);
}

TEST_F(OleStreams, ClassIdHelpersCheckTheirArguments) {
  CLSID id;
  EXPECT_EQ(ReadClassStm(nullptr, &id), E_INVALIDARG);
  EXPECT_EQ(WriteClassStm(nullptr, CLSID_Payload), E_INVALIDARG);
  EXPECT_EQ(OleSaveToStream(nullptr, nullptr), E_INVALIDARG);
  // A null output pointer gives E_INVALIDARG here, unlike CreateObject and CoGetObject, which
  // return E_POINTER.
  EXPECT_EQ(OleLoadFromStream(nullptr, IID_IUnknown, nullptr), E_INVALIDARG);
}

}  // namespace
