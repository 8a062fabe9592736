/*
 * Checks the rebuild of log items from message bytes that are good, padded, cut short, damaged, or
 * name a class that may not be loaded. Message builds the input by writing a real log item,
 * RebuildInFrame runs the rebuild and gathers its result, item and error object, and CodeOf,
 * Entry0 and PropertiesOf take that error apart. Tests that pass a LogItemRebuilder share its
 * state across calls; without one, a call starts with a new rebuilder. Substitute classes are
 * registered in process under a chosen class id and revoked again, since activation would
 * otherwise go on finding them.
 */
#include "protocol/LogItemRebuild.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassFactoryImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/MemoryStream.h"
#include "platform/com/Persist.h"
#include "common/KelMethod.h"
#include "interfaces/KelErrorInfo.h"
#include "interfaces/KelStreamBuffer.h"
#include "protocol/LogItemMessage.h"
#include "platform/testing/Components.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Registry.h"

namespace {

using kel::ComPtr;

constexpr CLSID kTestClass = kel::MakeGuid("{7A1E0002-0000-4000-8000-000000000002}");

// The item stays null when the rebuild raises, because the assignment in RebuildInFrame is then
// never reached. The error is null when no kit error object was left, so tests check it before
// reading it.
struct Rebuilt {
  HRESULT hr;
  ComPtr<IKelLoupeLogItem> item;
  ComPtr<IKelErrorInfo> error;
};

// Runs the rebuild inside a method frame, as the readers do, and collects what it left. Without a
// rebuilder, the message is rebuilt on its own.
Rebuilt RebuildInFrame(const BYTE* bytes, std::size_t count, kel::loupe::LogItemRebuilder* rebuilder = nullptr) {
  Rebuilt r;
  kel::KelErrorContext ctx(kTestClass, u"RunPipeThread");
  r.hr = kel::KelMethod(ctx, [&] {
    r.item = rebuilder ? rebuilder->Rebuild(ctx, bytes, count) : kel::loupe::RebuildLogItem(ctx, bytes, count);
    return S_OK;
  });
  ComPtr<IErrorInfo> info;
  // GetErrorInfo also clears the thread's error object, so one call's error cannot be taken for
  // the next one's.
  if (GetErrorInfo(0, info.Put()) == S_OK) info.As(&r.error);
  return r;
}

DWORD CodeOf(IKelErrorInfo* e) {
  FILETIME t;
  LONG category;
  DWORD code = 0;
  HRESULT result;
  e->GetInfo(&t, &category, &code, &result);
  return code;
}

std::u16string Entry0(IKelErrorInfo* e) {
  GUID c, i;
  kel::Bstr function, file, description;
  LONG line;
  e->GetEntry(0, &c, &i, function.Put(), file.Put(), &line, description.Put());
  // Copied, because the Bstr behind the view is freed on return.
  return std::u16string(description.View());
}

std::vector<std::pair<std::u16string, std::u16string>> PropertiesOf(IKelErrorInfo* e) {
  std::vector<std::pair<std::u16string, std::u16string>> out;
  for (LONG i = 0;; ++i) {
    kel::Bstr name, value;
    if (e->GetProperty(i, name.Put(), value.Put()) != S_OK) break;
    out.emplace_back(name.View(), value.View());
  }
  return out;
}

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kel::testing::RegisterKitComponents();
  }
  void TearDown() override { CoUninitialize(); }

  std::vector<BYTE> Message(std::u16string_view description) {
    ComPtr<IKelLoupeLogItem> item;
    EXPECT_EQ(CoCreateInstance(CLSID_KelLoupeLogItem, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(item.Put())), S_OK);
    kel::Bstr text(description);
    item->put_Description(text.get());
    return kel::loupe::LogItemMessage(item.get());
  }

  // As a member it is built before SetUp registers the components and destroyed after TearDown has
  // left COM.
  kel::testing::PrivateWorld world_;
};

TEST_F(Rebuild, AMessageAndItsRecordedBlockGiveTheSameItem) {
  std::u16string description(120, u'd');
  std::vector<BYTE> message = Message(description);
  // Guards the resize below, which would cut a longer message instead of padding it.
  ASSERT_LT(message.size(), 1024u);
  std::vector<BYTE> block = message;
  block.resize(kel::loupe::kRecordBlockBytes, 0);
  for (const auto& bytes : {message, block}) {
    Rebuilt r = RebuildInFrame(bytes.data(), bytes.size());
    ASSERT_EQ(r.hr, S_OK);
    kel::Bstr text;
    r.item->get_Description(text.Put());
    EXPECT_EQ(text.View(), description);
  }
}

// An object that loads from any stream and is no log item; counts how many were made.
struct Probe final : kel::com::Object<Probe, IPersistStream> {
  static inline int created = 0;
  Probe() { ++created; }
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* id) override { *id = kTestClass; return S_OK; }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
  // Succeeds without reading, so when Probe is loaded the failure comes from its lacking the log
  // item interface, not from the data.
  HRESULT STDMETHODCALLTYPE Load(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Save(IStream*, BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
};

// Registers Probe's class object in this process under clsid; 0 on failure.
DWORD RegisterProbe(REFCLSID clsid) {
  ComPtr<IClassFactory> factory;
  DWORD cookie = 0;
  if (FAILED(kel::com::CreateObject<kel::com::ClassFactory<Probe>>(nullptr, IID_PPV_ARGS(factory.Put()))) ||
      FAILED(CoRegisterClassObject(clsid, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 0;
  return cookie;
}

TEST_F(Rebuild, OnlyRegisteredLogItemClassesAreLoaded) {
  // A class that is registered and loadable, but not as a log item class: it must never be created.
  Probe::created = 0;
  DWORD cookie = RegisterProbe(kTestClass);
  ASSERT_NE(cookie, 0u);

  std::vector<BYTE> message = Message(u"x");
  // Only the leading class id changes; the item data behind it stays as written, so the class is
  // the sole reason to fail.
  std::memcpy(message.data(), &kTestClass, sizeof kTestClass);
  Rebuilt r = RebuildInFrame(message.data(), message.size());
  // Revoked before the assertions, so that a fatal one cannot leave Probe registered.
  CoRevokeClassObject(cookie);
  EXPECT_EQ(r.hr, REGDB_E_CLASSNOTREG);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(CodeOf(r.error.get()), 0xC0001067u);
  EXPECT_EQ(Entry0(r.error.get()), u"Load the KelLoupeLogItem from stream");
  auto properties = PropertiesOf(r.error.get());
  ASSERT_EQ(properties.size(), 1u);
  EXPECT_EQ(properties[0].first, u"CLSID");
  EXPECT_EQ(properties[0].second, u"{7A1E0002-0000-4000-8000-000000000002}");
  EXPECT_EQ(Probe::created, 0);
}

TEST_F(Rebuild, AReaderFollowsRegistrationChangesFromItsNextRefresh) {
  // One reader's rebuilder keeps the classes it has met; every change, in the registry or in this process,
  // is in force from the next refresh (the next read) on.
  const std::u16string logItemKey = u"KelLoupe\\LogItemClasses\\" + kel::GuidToString(CLSID_KelLoupeLogItem);
  // Written before the steps run, because Message itself activates CLSID_KelLoupeLogItem, which
  // one step redirects to Probe.
  std::vector<BYTE> message = Message(u"reused");
  kel::loupe::LogItemRebuilder rebuilder;
  // Shared by two steps through their captures: one stores the cookie and the next revokes it, so
  // the order of the table matters.
  DWORD cookie = 0;
  struct Step {
    const char* change;
    std::function<void()> apply;
    HRESULT expected;
    int probesMade;
  };
  const Step steps[] = {
      {"as registered", [] {}, S_OK, 0},
      {"no longer a log item class",
       [&] { ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, logItemKey.c_str()), ERROR_SUCCESS); }, REGDB_E_CLASSNOTREG,
       0},
      {"a log item class again",
       [&] {
         kel::win::RegistryKey key;
         ASSERT_EQ(key.Create(HKEY_CLASSES_ROOT, logItemKey), ERROR_SUCCESS);
       },
       S_OK, 0},
      // Probe is no log item, so the load fails once Probe is what activation finds.
      {"another class object registered in process",
       [&] { ASSERT_NE(cookie = RegisterProbe(CLSID_KelLoupeLogItem), 0u); }, E_NOINTERFACE, 1},
      {"and revoked", [&] { ASSERT_EQ(CoRevokeClassObject(cookie), S_OK); }, S_OK, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    Probe::created = 0;
    step.apply();
    // Without this the second step would still give S_OK: the rebuilder holds the factory from the
    // first step and would return it without asking the registry.
    rebuilder.Refresh();
    Rebuilt r = RebuildInFrame(message.data(), message.size(), &rebuilder);
    EXPECT_EQ(r.hr, step.expected);
    EXPECT_EQ(Probe::created, step.probesMade);
    if (SUCCEEDED(step.expected)) {
      ASSERT_TRUE(r.item);
      kel::Bstr text;
      r.item->get_Description(text.Put());
      EXPECT_EQ(text.View(), u"reused");
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(CodeOf(r.error.get()), 0xC0001067u);
    }
  }
}

TEST_F(Rebuild, OneRebuilderGivesEveryMessageItsOwnItemWhateverCameBefore) {
  // The stream buffer is reused: a message that fails half-way must leave nothing behind for the next one.
  std::vector<BYTE> first = Message(u"first"), second = Message(u"second");
  // The cut message keeps the 16-byte class id and 24 bytes of item data; garbage, once given a
  // valid id, has 184 bytes of 0xA5 behind it. Both get past the class check and fail in the load
  // that follows.
  std::vector<BYTE> cut(first.begin(), first.begin() + 40), garbage(200, 0xA5), block = second;
  std::memcpy(garbage.data(), &CLSID_KelLoupeLogItem, sizeof(CLSID));
  block.resize(kel::loupe::kRecordBlockBytes, 0);
  struct Case {
    const std::vector<BYTE>& bytes;
    const char16_t* description;  // null: the rebuild fails
  };
  // Each failure stands between two good messages, so anything it left behind would show in the
  // next result.
  const Case cases[] = {{first, u"first"}, {cut, nullptr},      {second, u"second"}, {garbage, nullptr},
                        {block, u"second"}, {first, u"first"}};
  kel::loupe::LogItemRebuilder rebuilder;
  std::vector<ComPtr<IKelLoupeLogItem>> kept;  // items stay alive while later messages are rebuilt
  for (const Case& c : cases) {
    Rebuilt r = RebuildInFrame(c.bytes.data(), c.bytes.size(), &rebuilder);
    if (!c.description) {
      EXPECT_TRUE(FAILED(r.hr));
      continue;
    }
    ASSERT_EQ(r.hr, S_OK);
    kept.push_back(r.item);
  }
  // Read only after the last rebuild, so an item still leaning on the shared buffer, or on another
  // item's data, would show the wrong text here.
  std::vector<std::u16string> descriptions;
  for (const auto& item : kept) {
    kel::Bstr text;
    item->get_Description(text.Put());
    descriptions.emplace_back(text.View());
  }
  EXPECT_EQ(descriptions, (std::vector<std::u16string>{u"first", u"second", u"second", u"first"}));
}

TEST_F(Rebuild, ASetBufferFailureIsChainedFromTheStreamBuffer) {
  // A stream buffer whose SetBuffer fails with a foreign error object and says it reports errors for its
  // interface: the chain keeps the foreign texts as DESCRIPTION then SOURCE.
  struct FailingBuffer final : kel::com::Object<FailingBuffer, IKelStreamBuffer, ISupportErrorInfo> {
    HRESULT STDMETHODCALLTYPE GetSize(ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetBuffer(const BYTE*, ULONG) override {
      ComPtr<ICreateErrorInfo> create;
      CreateErrorInfo(create.Put());
      create->SetDescription(const_cast<LPOLESTR>(u"no room"));
      create->SetSource(const_cast<LPOLESTR>(u"FailingBuffer"));
      ComPtr<IErrorInfo> info;
      create.As(&info);
      SetErrorInfo(0, info.get());
      return E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
      return riid == IID_IKelStreamBuffer ? S_OK : S_FALSE;
    }
  };
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(kel::com::CreateObject<kel::com::ClassFactory<FailingBuffer>>(nullptr, IID_PPV_ARGS(factory.Put())), S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_KelStreamBuffer, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie), S_OK);
  // With no rebuilder passed, a new one activates its stream buffer and finds FailingBuffer in
  // place of the kit's. The first SetBuffer fails before the message is looked at, so a hundred
  // zero bytes will do.
  std::vector<BYTE> message(100, 0);
  Rebuilt r = RebuildInFrame(message.data(), message.size());
  CoRevokeClassObject(cookie);
  EXPECT_EQ(r.hr, E_OUTOFMEMORY);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(CodeOf(r.error.get()), 0xC0000E00u);
  EXPECT_EQ(Entry0(r.error.get()), u"Setting KelStreamBuffer buffer from pipe data");
  auto properties = PropertiesOf(r.error.get());
  ASSERT_EQ(properties.size(), 2u);
  EXPECT_EQ(properties[0], (std::pair<std::u16string, std::u16string>{u"DESCRIPTION", u"no room"}));
  EXPECT_EQ(properties[1], (std::pair<std::u16string, std::u16string>{u"SOURCE", u"FailingBuffer"}));
}

// A cut or damaged message may still load, so either outcome passes; what must not occur is
// success with no item.
TEST_F(Rebuild, TruncatedAndRandomBytesGiveErrorsOnly) {
  std::vector<BYTE> message = Message(u"a description of some length");
  // Lengths 0 to 15 end before the class id is complete and go to OleLoadFromStream; from 16 on,
  // the item's own load meets the cut.
  for (std::size_t n = 0; n < message.size(); ++n) {
    Rebuilt r = RebuildInFrame(message.data(), n);
    EXPECT_TRUE(FAILED(r.hr) || r.item) << n;
  }
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    std::vector<BYTE> bytes = message;
    // Keep the class id most of the time so the item's own loader sees the damage.
    std::size_t from = round % 4 == 0 ? 0 : 16;
    // One to eight bytes are overwritten: round 4 starts at offset 0 and writes five, round 7
    // starts at 16 and writes eight.
    for (int flips = 1 + round % 8; flips > 0; --flips)
      bytes[from + random() % (bytes.size() - from)] = static_cast<BYTE>(random());
    // The new length runs from 16 to the full size: with 100 bytes, random() % 85 gives 0 to 84,
    // so 16 to 100. The class id may be damaged but is never cut here.
    bytes.resize(16 + random() % (bytes.size() - 15));
    Rebuilt r = RebuildInFrame(bytes.data(), bytes.size());
    EXPECT_TRUE(FAILED(r.hr) || r.item);
  }
}

}  // namespace
