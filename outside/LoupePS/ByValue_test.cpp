// Log items and error objects cross processes by value: persisted with their own layout, rebuilt on the far
// side. The test local server hands back what it receives (Reflect) and fails with the error object it is
// given (Fail).
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/CoKelErrorInfo.h"
#include "interfaces/KelErrorInfo.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/bus/testserver/BusTestInterfaces.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateBus.h"
#include "platform/testing/PrivateWorld.h"

namespace {

using kel::ComPtr;

// Saves the object through its own IPersistStream into memory and returns a copy of the bytes,
// which outlives the stream. Comparing two results covers whatever the objects persist, without a
// getter call for each property.
std::basic_string<BYTE> Persisted(IUnknown* object) {
  ComPtr<IPersistStream> persist;
  EXPECT_EQ(object->QueryInterface(IID_PPV_ARGS(persist.Put())), S_OK);
  ComPtr<kel::com::MemoryStream> stream;
  EXPECT_EQ(kel::com::MakeObject(&stream), S_OK);
  EXPECT_EQ(OleSaveToStream(persist.get(), stream.get()), S_OK);
  return std::basic_string<BYTE>(stream->Content());
}

class ByValue : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::testing::RegisterKitComponents();
    // The server must be known to the private bus before OnApartment asks for the hub as a local
    // server.
    bus_.RegisterServer(kel::testing::BinDir() / "kel-bus-test-server");
  }
  // On a fresh apartment: a bus connection belongs to its thread and must not outlive the test's bus.
  void OnApartment(const std::function<void(IKelBusTestHub*)>& body) {
    kel::testing::OnApartment([&] {
      ComPtr<IKelBusTestHub> hub;
      // A failed ASSERT returns from this lambda only: the body is skipped and the failure
      // recorded. The hub is a local here, so it is released before the lambda returns.
      ASSERT_EQ(CoCreateInstance(CLSID_KelBusTestHub, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(hub.Put())), S_OK);
      body(hub.get());
    });
  }
  // Declared before bus_, which is built from it; members are destroyed in reverse order, so the
  // bus goes first.
  kel::testing::PrivateWorld world_;
  kel::testing::PrivateBus bus_{world_};
};

// The item is created in this process and filled with values that differ from each other, then
// sent through the hub's Reflect and compared with what returns.
TEST_F(ByValue, ALogItemComesBackWithEveryProperty) {
  OnApartment([](IKelBusTestHub* hub) {
    ComPtr<IKelLoupeLogItem> item;
    ASSERT_EQ(CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put())), S_OK);
    item->put_Server(kel::Bstr(u"alpha").get());
    item->put_Source(kel::Bstr(u"Demo").get());
    item->put_Category(7);
    item->put_Severity(2);
    item->put_Code32(123456);
    ComPtr<IDispatch> back;
    ASSERT_EQ(hub->Reflect(item.get(), back.Put()), S_OK);
    ASSERT_TRUE(back);
    EXPECT_NE(static_cast<IUnknown*>(back.get()), static_cast<IUnknown*>(item.get()));  // a copy, rebuilt here
    EXPECT_EQ(Persisted(back.get()), Persisted(item.get()));  // the whole persisted layout, byte for byte
    ComPtr<IKelLoupeLogItem> copy;
    ASSERT_EQ(back.As(&copy), S_OK);
    // Equal bytes alone would also hold for two items that both lost a value, so a string and a
    // number are checked against what was set.
    kel::Bstr source;
    SHORT severity = 0;
    copy->get_Source(source.Put());
    copy->get_Severity(&severity);
    EXPECT_EQ(source.View(), u"Demo");
    EXPECT_EQ(severity, 2);
  });
}

// Builds an error object with two entries and one property, has the hub fail with it, and compares
// the object that arrives as this thread's error info with the original.
TEST_F(ByValue, AFailuresErrorObjectCrossesWithItsWholeChain) {
  OnApartment([](IKelBusTestHub* hub) {
    ComPtr<kel::CoKelErrorInfo> error;
    ASSERT_EQ(kel::CoKelErrorInfo::Create(&error), S_OK);
    // The top bit of 0x80040301 is set, so as a signed HRESULT it is negative, which means
    // failure.
    constexpr HRESULT kFailure = static_cast<HRESULT>(0x80040301u);
    error->SetInfo(3, 4711, kFailure);
    const GUID where = kel::MakeGuid("{11111111-2222-3333-4444-555555555555}");
    error->AddEntry(&where, &IID_IKelBusTestHub, kel::Bstr(u"Inner").get(), kel::Bstr(u"inner.cpp").get(), 10,
                    kel::Bstr(u"disk full").get());
    error->AddEntry(&where, &IID_IKelBusTestHub, kel::Bstr(u"Outer").get(), kel::Bstr(u"outer.cpp").get(), 20,
                    kel::Bstr(u"cannot save").get());
    error->AddProperty(kel::Bstr(u"File").get(), kel::Bstr(u"/tmp/x").get());

    EXPECT_EQ(hub->Fail(kFailure, nullptr, static_cast<IKelErrorInfo2*>(error.get())), kFailure);
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it, so it is fetched once,
    // straight after the failing call; with none set it would return S_FALSE and stop the test
    // here.
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    EXPECT_EQ(Persisted(info.get()), Persisted(static_cast<IKelErrorInfo2*>(error.get())));
    ComPtr<IKelErrorInfo> rich;
    ASSERT_EQ(info.As(&rich), S_OK);
    kel::Bstr function, file, description, name, value;
    GUID classId, interfaceId;
    LONG line = 0;
    ASSERT_EQ(rich->GetEntry(1, &classId, &interfaceId, function.Put(), file.Put(), &line, description.Put()), S_OK);
    EXPECT_EQ(function.View(), u"Outer");
    EXPECT_EQ(line, 20);
    EXPECT_EQ(description.View(), u"cannot save");
    ASSERT_EQ(rich->GetProperty(0, name.Put(), value.Put()), S_OK);
    EXPECT_EQ(value.View(), u"/tmp/x");
  });
}

}  // namespace
