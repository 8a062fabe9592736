// The component library as the kit meets it: registered by script, created by class id, rebuilt from a
// stream, reached late-bound.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/DispatchCall.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "interfaces/KelLoupeLogItem.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"

namespace {

using kel::Bstr;
using kel::ComPtr;

// Keeps the library loaded for the life of the object and calls its argument-free exports by name.
// A library that did not load and a missing export both give E_FAIL. Tests declare it before their
// COM pointers, so those are released first and no object outlives the code it runs.
class LibraryCall {
 public:
  explicit LibraryCall(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~LibraryCall() {
    if (handle_) dlclose(handle_);
  }
  HRESULT Call(const char* name) {
    auto f = reinterpret_cast<HRESULT (*)()>(handle_ ? dlsym(handle_, name) : nullptr);
    return f ? f() : E_FAIL;
  }

 private:
  void* handle_;
};

// Only tells whether the key opens for reading; a key that exists but cannot be opened also counts
// as absent.
bool KeyExists(const char16_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The apartment is opened in SetUp and closed in TearDown, after the test body has released its
// pointers. The world member is built before the first and destroyed after the second.
class KelLoupeLogItemModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    library = (kel::testing::BinDir() / "libKelLoupeLogItem.so").string();
  }
  void TearDown() override { CoUninitialize(); }

  kel::testing::PrivateWorld world;
  std::string library;
};

TEST_F(KelLoupeLogItemModule, RegistrationWritesTheClassAndTheLogItemClassListAndRemovesThem) {
  LibraryCall lib(library);
  ASSERT_EQ(lib.Call("DllRegisterServer"), S_OK);
  EXPECT_TRUE(KeyExists(u"CLSID\\{DABAC0A1-1998-11D1-B9E5-00805FCD9693}\\InprocServer32"));
  EXPECT_TRUE(KeyExists(u"KelLoupe\\LogItemClasses\\{DABAC0A1-1998-11D1-B9E5-00805FCD9693}"));
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"KelLoupe.LogItem", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KelLoupeLogItem);

  ASSERT_EQ(lib.Call("DllUnregisterServer"), S_OK);
  // Tests the class key itself, where the check after registration looked at its InprocServer32
  // subkey, so nothing of the class may remain.
  EXPECT_FALSE(KeyExists(u"CLSID\\{DABAC0A1-1998-11D1-B9E5-00805FCD9693}"));
  EXPECT_FALSE(KeyExists(u"KelLoupe\\LogItemClasses\\{DABAC0A1-1998-11D1-B9E5-00805FCD9693}"));
}

TEST_F(KelLoupeLogItemModule, ItemRebuildsFromItsOwnSavedStreamByClassId) {
  LibraryCall lib(library);
  ASSERT_EQ(lib.Call("DllRegisterServer"), S_OK);
  ComPtr<IKelLoupeLogItem> item;
  ASSERT_EQ(CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put())), S_OK);
  ASSERT_EQ(item->put_Description(Bstr(u"hello").get()), S_OK);
  ComPtr<IPersistStream> persist = item.As<IPersistStream>();
  ASSERT_TRUE(persist);
  ComPtr<IStream> stream;
  ASSERT_EQ(kel::com::CreateMemoryStream(nullptr, 0, stream.Put()), S_OK);
  ASSERT_EQ(OleSaveToStream(persist.get(), stream.get()), S_OK);
  // Saving leaves the position behind the written bytes. OleLoadFromStream starts with the class
  // id at the front, so the stream must be rewound first.
  LARGE_INTEGER zero{};
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  ComPtr<IKelLoupeLogItem> copy;
  ASSERT_EQ(OleLoadFromStream(stream.get(), IID_PPV_ARGS(copy.Put())), S_OK);
  Bstr text;
  ASSERT_EQ(copy->get_Description(text.Put()), S_OK);
  EXPECT_EQ(text.View(), u"hello");
}

TEST_F(KelLoupeLogItemModule, PropertiesAreReachableLateBound) {
  LibraryCall lib(library);
  ASSERT_EQ(lib.Call("DllRegisterServer"), S_OK);
  ComPtr<IDispatch> item;
  ASSERT_EQ(CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put())), S_OK);
  // Written in lower case on purpose: names are looked up without regard to case.
  const char16_t* names[] = {u"severity"};
  DISPID id = 0;
  ASSERT_EQ(item->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(names), 1, 0, &id), S_OK);
  EXPECT_EQ(id, 4);
  kel::Variant value = kel::Variant::I4(3);  // converted to the described 16-bit type
  DISPID put = DISPID_PROPERTYPUT;
  // A property put passes its value as a named argument with the id DISPID_PROPERTYPUT, hence one
  // argument and one named argument.
  DISPPARAMS args{&value, &put, 1, 1};
  ASSERT_EQ(item->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &args, nullptr, nullptr, nullptr), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  kel::Variant result;
  ASSERT_EQ(item->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  // The value went in as VT_I4 and must come back in the property's own type.
  EXPECT_EQ(result.vt, VT_I2);
  EXPECT_EQ(result.iVal, 3);
}

}  // namespace
