/*
 * Exercises the error object through its COM interfaces and checks what it stores, reports and
 * persists. A typical test creates an object with NewObject, fills it through AddEntry or
 * AddProperty, then inspects it with the getters or with test::Read. The persistence tests carry
 * that state on, through test::SaveToBytes into a byte vector and back through Load, and also feed
 * Load streams that are built by hand or cut short. Where a test compares the time, its scoped
 * clock has to be in place before NewObject runs, because the object takes its time at creation.
 */
#include "common/CoKelErrorInfo.h"

#include <gtest/gtest.h>

#include "platform/com/Marshal.h"
#include "common/TestSupport.h"
#include "platform/testing/PrivateWorld.h"
#include "platform/win/Registry.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

namespace kel {
namespace {

using test::Bytes;

// The two ids differ in their first group, so a getter or loader that mixes up class and interface
// fails a comparison. The class id also appears as text in the ProgID registry key and in the
// CLSID property checked below.
constexpr GUID kClass = MakeGuid("{DABD6004-1998-11D1-B9E5-00805FCD9693}");
constexpr GUID kItf = MakeGuid("{DABD0003-1998-11D1-B9E5-00805FCD9693}");

ComPtr<CoKelErrorInfo> NewObject() {
  ComPtr<CoKelErrorInfo> error;
  // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a function
  // that returns void.
  EXPECT_EQ(CoKelErrorInfo::Create(&error), S_OK);
  return error;
}

HRESULT AddEntry(IKelErrorInfo* error, std::u16string_view file, LONG line = 256,
                 std::u16string_view description = u"Create Semaphore") {
  // The BSTRs live until the function returns, so the raw pointers passed to AddEntry stay valid
  // for the whole call.
  Bstr function(u"StartMonitoring"), fileText(file), descriptionText(description);
  return error->AddEntry(&kClass, &kItf, function.get(), fileText.get(), line, descriptionText.get());
}

TEST(ErrorObject, AFreshObjectHasNoEntryToDescribe) {
  auto error = NewObject();
  GUID guid{};
  Bstr text;
  // GUID, source and description fail with E_FAIL while there is no entry, whereas help file and
  // help context succeed with empty values.
  EXPECT_EQ(error->GetGUID(&guid), E_FAIL);
  EXPECT_EQ(error->GetSource(text.Put()), E_FAIL);
  EXPECT_EQ(error->GetDescription(text.Put()), E_FAIL);
  Bstr help(u"stale");  // a returned string replaces what the variable held
  EXPECT_EQ(error->GetHelpFile(help.Put()), S_OK);
  EXPECT_EQ(help.Length(), 0u);
  EXPECT_FALSE(help.IsNull());
  // Starting from 7 proves that the call writes the zero instead of leaving the variable alone.
  DWORD context = 7;
  EXPECT_EQ(error->GetHelpContext(&context), S_OK);
  EXPECT_EQ(context, 0u);
  EXPECT_EQ(error->GetHelpContext(nullptr), E_INVALIDARG);
  // For IsDirty, S_OK means there is something to save and S_FALSE means there is not; a new
  // object counts as unsaved.
  EXPECT_EQ(error->IsDirty(), S_OK);
  auto view = test::Read(error.get());
  EXPECT_EQ(view.result, S_OK);
  EXPECT_EQ(view.category, 0);
  EXPECT_EQ(view.code, 0u);
  EXPECT_TRUE(view.entries.empty());
  EXPECT_TRUE(view.properties.empty());
}

TEST(ErrorObject, TakesItsCreationTimeFromTheClock) {
  // The high half 0x01D00000 and the low half 0x12345678 differ, so a lost or swapped half would
  // show in the comparison.
  win::ScopedClockForTesting clock([] { return win::FromTicks(0x01D0'0000'1234'5678ull); });
  auto error = NewObject();
  EXPECT_EQ(win::ToTicks(test::Read(error.get()).time), 0x01D0'0000'1234'5678ull);
}

TEST(ErrorObject, AnswersItsInterfaceMapAndNotISupportErrorInfo) {
  auto error = NewObject();
  auto unknown = error.As<IUnknown>();
  // COM identity: a query for IUnknown must give the same pointer whichever interface it starts
  // from.
  EXPECT_EQ(error.As<IErrorInfo>().As<IUnknown>().get(), unknown.get());
  EXPECT_TRUE(error.As<IKelErrorInfo>());
  EXPECT_TRUE(error.As<IKelErrorInfo2>());
  EXPECT_TRUE(error.As<IKelErrorRecord>());
  EXPECT_TRUE(error.As<IPersistStream>());
  EXPECT_TRUE(error.As<IPersist>());
  EXPECT_FALSE(error.As<ISupportErrorInfo>());
  auto marshal = error.As<IMarshal>();
  ASSERT_TRUE(marshal);
  EXPECT_EQ(marshal.As<IUnknown>().get(), unknown.get());  // the free-threaded marshaler is aggregated
}

TEST(ErrorObject, HoldsOneModuleLockWhileItLives) {
  LONG before = com::ThisModule().LockCount();
  {
    auto error = NewObject();
    auto record = error.As<IKelErrorRecord>();
    // Two interface pointers to the same object still add only one lock, so the lock follows the
    // object's life and not its reference count.
    EXPECT_EQ(com::ThisModule().LockCount(), before + 1);
  }
  EXPECT_EQ(com::ThisModule().LockCount(), before);
}

TEST(ErrorObject, AddEntryKeepsOnlyThePartAfterTheLastBackslash) {
  // A path that ends in a backslash has nothing after it, so "dir\" is stored as an empty name and
  // not as the whole path.
  struct Case {
    std::u16string_view path, stored;
  } cases[] = {
      {u"D:\\src\\KelLoupe.cpp", u"KelLoupe.cpp"},
      {u"KelLoupe.cpp", u"KelLoupe.cpp"},
      {u"src/kel/KelLoupe.cpp", u"src/kel/KelLoupe.cpp"},  // a forward slash is no separator
      {u"dir\\", u""},
  };
  for (const Case& c : cases) {
    auto error = NewObject();
    // ASSERT ends the test here on failure; otherwise at(0) would be called on an empty list.
    ASSERT_EQ(AddEntry(error.get(), c.path), S_OK);
    EXPECT_EQ(error->Entries().at(0).file, c.stored) << ToUtf8(c.path);
  }
}

TEST(ErrorObject, EntriesAndPropertiesAreReadBackInOrderWithinBounds) {
  auto error = NewObject();
  ASSERT_EQ(AddEntry(error.get(), u"a.cpp", 1, u"first"), S_OK);
  ASSERT_EQ(AddEntry(error.get(), u"b.cpp", 2, u"second"), S_OK);
  error->AddProperty(u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App");
  error->AddProperty(u"CLSID", kClass);

  GUID c{}, i{};
  Bstr f, file, d;
  LONG line = 0;
  // Indexes start at zero, so index 1 is the entry added second.
  ASSERT_EQ(error->GetEntry(1, &c, &i, f.Put(), file.Put(), &line, d.Put()), S_OK);
  EXPECT_EQ(d.View(), u"second");
  EXPECT_EQ(line, 2);
  // An index equal to the count gives S_FALSE, which lets a caller walk upwards until the result
  // is no longer S_OK. A negative index or a null output pointer is a caller's mistake and gives
  // E_INVALIDARG instead.
  EXPECT_EQ(error->GetEntry(2, &c, &i, f.Put(), file.Put(), &line, d.Put()), S_FALSE);
  EXPECT_EQ(error->GetEntry(-1, &c, &i, f.Put(), file.Put(), &line, d.Put()), E_INVALIDARG);
  EXPECT_EQ(error->GetEntry(0, nullptr, &i, f.Put(), file.Put(), &line, d.Put()), E_INVALIDARG);
  EXPECT_EQ(error->GetEntry(0, &c, &i, f.Put(), file.Put(), nullptr, d.Put()), E_INVALIDARG);

  Bstr name, value;
  ASSERT_EQ(error->GetProperty(1, name.Put(), value.Put()), S_OK);
  EXPECT_EQ(name.View(), u"CLSID");
  // A GUID property is kept as its text form, with braces and upper-case digits.
  EXPECT_EQ(value.View(), u"{DABD6004-1998-11D1-B9E5-00805FCD9693}");
  EXPECT_EQ(error->GetProperty(2, name.Put(), value.Put()), S_FALSE);
  EXPECT_EQ(error->GetProperty(-1, name.Put(), value.Put()), E_INVALIDARG);
  EXPECT_EQ(error->GetProperty(0, nullptr, value.Put()), E_INVALIDARG);

  GUID guid{};
  // With several entries present, GetDescription answers from the first one, not the latest. The
  // GUID reported is the class id, not the interface id kItf.
  EXPECT_EQ(error->GetGUID(&guid), S_OK);
  EXPECT_EQ(guid, kClass);
  Bstr description;
  EXPECT_EQ(error->GetDescription(description.Put()), S_OK);
  EXPECT_EQ(description.View(), u"first");
}

TEST(ErrorObject, ANameAddedTwiceIsListedTwiceWithTheLatestValue) {
  auto error = NewObject();
  Bstr param(u"PARAM"), a(u"a"), b(u"b");
  ASSERT_EQ(error->AddProperty(param.get(), a.get()), S_OK);
  ASSERT_EQ(error->AddProperty(param.get(), b.get()), S_OK);
  auto view = test::Read(error.get());
  // The second AddProperty adds a row and also changes what the first row shows: after "a" and
  // then "b" under one name, both rows read "b".
  ASSERT_EQ(view.properties.size(), 2u);
  for (auto& [name, value] : view.properties) {
    EXPECT_EQ(name, u"PARAM");
    EXPECT_EQ(value, u"b");
  }
}

TEST(ErrorObject, ResetAndAddEntryLeavesOneEntry) {
  auto error = NewObject();
  AddEntry(error.get(), u"a.cpp");
  AddEntry(error.get(), u"b.cpp");
  // Two entries are added first, so a size of one shows that the old ones were dropped. The path
  // is cut after its last backslash here as well.
  error->ResetAndAddEntry(kClass, GUID_NULL, u"Load", u"x\\CoKelErrorInfo.cpp", 9, u"Checking Parameter");
  ASSERT_EQ(error->Entries().size(), 1u);
  EXPECT_EQ(error->Entries()[0].file, u"CoKelErrorInfo.cpp");
}

TEST(ErrorObject, ReportsTheBuildVersionThroughItsRecord) {
  auto record = NewObject().As<IKelErrorRecord>();
  WORD v[4] = {};
  ASSERT_EQ(record->GetFileVersion(&v[0], &v[1], &v[2], &v[3]), S_OK);
  EXPECT_EQ((std::vector<WORD>{v[0], v[1], v[2], v[3]}), (std::vector<WORD>{4, 9, 1, 0}));
  WORD p[4] = {};
  ASSERT_EQ(record->GetProductVersion(&p[0], &p[1], &p[2], &p[3]), S_OK);
  EXPECT_EQ((std::vector<WORD>{p[0], p[1], p[2], p[3]}), (std::vector<WORD>{4, 9, 1, 0}));
  // A null pointer in any position tested gives E_POINTER here, unlike the entry and property
  // getters, which answer E_INVALIDARG.
  EXPECT_EQ(record->GetFileVersion(&v[0], nullptr, &v[2], &v[3]), E_POINTER);
  EXPECT_EQ(record->GetProductVersion(&v[0], &v[1], &v[2], nullptr), E_POINTER);
}

// --- Source text ----------------------------------------------------------------------------------------

TEST(ErrorObjectSource, NamesTheRegisteredProgIdFileLineAndDescription) {
  testing::PrivateWorld world;
  HKEY key = nullptr;
  // The key path spells out kClass, the class id AddEntry records, so the lookup for the entry
  // finds this ProgID.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{DABD6004-1998-11D1-B9E5-00805FCD9693}\\ProgID", 0, nullptr,
                            0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::u16string progId = u"KelLoupeDll";
  // A null value name sets the key's default value. The size is in bytes and includes the
  // terminator: 11 characters plus one, times two, is 24.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(progId.c_str()),
                 static_cast<DWORD>((progId.size() + 1) * 2));
  RegCloseKey(key);

  auto error = NewObject();
  AddEntry(error.get(), u"C:\\src\\F", 256, u"Create Semaphore");
  Bstr source;
  ASSERT_EQ(error->GetSource(source.Put()), S_OK);
  EXPECT_EQ(source.View(), u"KelLoupeDll(F) Line 256 - Create Semaphore");
}

TEST(ErrorObjectSource, BeginsWithTheFileWhenTheClassHasNoProgId) {
  testing::PrivateWorld world;
  auto error = NewObject();
  AddEntry(error.get(), u"F.cpp", -3, u"Open pipe");
  Bstr source;
  ASSERT_EQ(error->GetSource(source.Put()), S_OK);
  // Without a ProgID the text starts at the parenthesis, and the line number is printed as a
  // signed value.
  EXPECT_EQ(source.View(), u"(F.cpp) Line -3 - Open pipe");
}

// --- Persistence ----------------------------------------------------------------------------------------

TEST(ErrorObjectPersistence, AnEmptyObjectSavesAs28Bytes) {
  win::ScopedClockForTesting clock([] { return win::FromTicks(0x0102030405060708ull); });
  auto error = NewObject();
  error->SetInfo(1, 0xC000100E, E_POINTER);
  auto bytes = test::SaveToBytes(error.get());
  // The layout is seven 32-bit fields: result, category, code, low half of the time, high half of
  // the time, entry count and property count. The time 0x0102030405060708 therefore appears as
  // 0x05060708 followed by 0x01020304.
  std::vector<BYTE> expected =
      Bytes{}.U32(0x80004003).U32(1).U32(0xC000100E).U32(0x05060708).U32(0x01020304).U32(0).U32(0).data;
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 28u);
  // A save that clears the dirty state turns IsDirty from S_OK to S_FALSE.
  EXPECT_EQ(error->IsDirty(), S_FALSE);
}

TEST(ErrorObjectPersistence, SavesEntriesAndPropertiesByteForByte) {
  win::ScopedClockForTesting clock([] { return win::FromTicks(0); });
  auto error = NewObject();
  error->SetInfo(1, 0xC0047000, E_FAIL);
  AddEntry(error.get(), u"P.cpp", 12, u"Open pipe");
  error->AddProperty(u"PARAM", u"");
  // An entry is written as class id, interface id, function, file, line and description. The
  // property count follows the last entry, and each property is a name and then its value.
  auto expected = Bytes{}.U32(0x80004005).U32(1).U32(0xC0047000).U32(0).U32(0).U32(1)
                      .Guid(kClass).Guid(kItf).Text(u"StartMonitoring").Text(u"P.cpp").U32(12).Text(u"Open pipe")
                      .U32(1).Text(u"PARAM").Text(u"")
                      .data;
  EXPECT_EQ(test::SaveToBytes(error.get()), expected);
}

TEST(ErrorObjectPersistence, SaveThenLoadReproducesEveryFieldIncludingTimeAndDuplicates) {
  ComPtr<CoKelErrorInfo> original;
  {
    // The clock's scope closes before the second object is created, so the time found after
    // loading must have come from the stream and not from that object's own creation.
    win::ScopedClockForTesting clock([] { return win::FromTicks(133'000'000'000'000'123ull); });
    original = NewObject();
  }
  original->SetInfo(1, 0xC000100D, E_INVALIDARG);
  AddEntry(original.get(), u"a\\One.cpp", 10, u"Checking Parameter");
  AddEntry(original.get(), u"Two.cpp", 20, u"Call Load");
  original->AddProperty(u"PARAM", u"a");
  original->AddProperty(u"PARAM", u"b");
  original->AddProperty(u"Pipe Name", u"\u00e9\u4e2d");
  auto bytes = test::SaveToBytes(original.get());

  auto loaded = NewObject();
  ASSERT_EQ(loaded->Load(test::StreamOver(bytes).get()), S_OK);
  EXPECT_EQ(loaded->IsDirty(), S_FALSE);
  auto a = test::Read(original.get());
  auto b = test::Read(loaded.get());
  EXPECT_EQ(win::ToTicks(b.time), 133'000'000'000'000'123ull);
  EXPECT_EQ(b.category, a.category);
  EXPECT_EQ(b.code, a.code);
  EXPECT_EQ(b.result, a.result);
  ASSERT_EQ(b.entries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(b.entries[i].classId, a.entries[i].classId);
    EXPECT_EQ(b.entries[i].interfaceId, a.entries[i].interfaceId);
    EXPECT_EQ(b.entries[i].function, a.entries[i].function);
    EXPECT_EQ(b.entries[i].file, a.entries[i].file);
    EXPECT_EQ(b.entries[i].line, a.entries[i].line);
    EXPECT_EQ(b.entries[i].description, a.entries[i].description);
  }
  EXPECT_EQ(b.properties, a.properties);
  ASSERT_EQ(b.properties.size(), 3u);
  // Row 1 is the first of the PARAM rows to have been added with "b"; the duplicate name survives
  // the round trip as a row of its own.
  EXPECT_EQ(b.properties[1], std::make_pair(std::u16string(u"PARAM"), std::u16string(u"b")));
  // Saving the loaded object gives identical bytes, which also covers anything the field
  // comparisons above do not look at.
  EXPECT_EQ(test::SaveToBytes(loaded.get()), bytes);
}

TEST(ErrorObjectPersistence, LoadAppendsToWhatTheObjectHolds) {
  auto source = NewObject();
  AddEntry(source.get(), u"Origin.cpp");
  source->AddProperty(u"PARAM", u"x");
  auto bytes = test::SaveToBytes(source.get());
  auto target = NewObject();
  AddEntry(target.get(), u"Mine.cpp");
  // Load does not clear the object first, so a caller that wants only the stream's content has to
  // load into a new object.
  ASSERT_EQ(target->Load(test::StreamOver(bytes).get()), S_OK);
  ASSERT_EQ(target->Entries().size(), 2u);
  EXPECT_EQ(target->Entries()[0].file, u"Mine.cpp");
  EXPECT_EQ(target->Entries()[1].file, u"Origin.cpp");
}

TEST(ErrorObjectPersistence, ACountOfZeroReadsAsAnEmptyString) {
  // Five zero fixed fields, no entries, one property, then a zero count for its name and another
  // for its value, with no characters after either.
  auto bytes = Bytes{}.U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(1).U32(0).U32(0).data;
  auto loaded = NewObject();
  ASSERT_EQ(loaded->Load(test::StreamOver(bytes).get()), S_OK);
  auto view = test::Read(loaded.get());
  ASSERT_EQ(view.properties.size(), 1u);
  EXPECT_EQ(view.properties[0].first, u"");
}

// A stream with one entry whose function string carries the given count, followed by `tail`.
std::vector<BYTE> WithFunctionCount(std::uint32_t count, const std::vector<BYTE>& tail = {}) {
  auto b = Bytes{}.U32(0x80004005).U32(1).U32(2).U32(3).U32(4).U32(1).Guid(kClass).Guid(kItf).U32(count);
  b.data.insert(b.data.end(), tail.begin(), tail.end());
  return b.data;
}
// Offset 56: five fixed fields of four bytes, the entry count, and two GUIDs of 16 bytes each.
constexpr ULONGLONG kFunctionCountAt = 20 + 4 + 32;

TEST(ErrorObjectPersistence, LoadRefusesCountsNoStringCanHoldAndStepsBackToTheCount) {
  // Each count is refused although four bytes follow it: 1 is too small for a UTF-16 character
  // with its terminator, and the other two are far too large to allocate.
  for (std::uint32_t count : {1u, 0xFFFFFFFFu, 0x7FFFFFFEu}) {
    auto stream = test::StreamOver(WithFunctionCount(count, {'a', 0, 0, 0}));
    auto loaded = NewObject();
    EXPECT_EQ(loaded->Load(stream.get()), E_OUTOFMEMORY) << count;
    // The position is back at 56 and not at 60, so the count just read can be read again.
    EXPECT_EQ(test::Position(stream.get()), kFunctionCountAt) << count;
    // The entry is added only once it is complete, so a failure in its first string leaves the
    // list empty and the object still dirty.
    EXPECT_TRUE(loaded->Entries().empty());
    EXPECT_EQ(loaded->IsDirty(), S_OK);
    EXPECT_FALSE(test::TakeThreadError());  // Load reports by HRESULT alone
  }
}

TEST(ErrorObjectPersistence, LoadOfATruncatedStringFailsAndStepsBackToTheCount) {
  // The count promises more than the four bytes that follow, which gives E_FAIL rather than the
  // E_OUTOFMEMORY of an impossible count.
  auto stream = test::StreamOver(WithFunctionCount(10, {'a', 0, 'b', 0}));
  auto loaded = NewObject();
  EXPECT_EQ(loaded->Load(stream.get()), E_FAIL);
  EXPECT_EQ(test::Position(stream.get()), kFunctionCountAt);
}

TEST(ErrorObjectPersistence, ASavedStreamCutAnywhereInsideAnEntryFailsAndKeepsTheEntriesBefore) {
  auto source = NewObject();
  AddEntry(source.get(), u"One.cpp", 1, u"first");
  AddEntry(source.get(), u"Two.cpp", 2, u"second");
  auto bytes = test::SaveToBytes(source.get());
  // Offset 132. A string takes a four-byte count plus two bytes for each character and its
  // terminator: "StartMonitoring" has 15 characters and takes 4 + 32, "One.cpp" 4 + 16 and "first"
  // 4 + 12. The lone 4 is the line number and the leading 24 covers the fixed fields and the entry
  // count.
  const std::size_t secondEntryAt = 24 + 32 + (4 + 32) + (4 + 16) + 4 + (4 + 12);
  // No properties were added, so the last four bytes are the property count, and the second entry
  // ends where they begin.
  const std::size_t propertyCountAt = bytes.size() - 4;
  // The first cut leaves nothing of the second entry although the entry count still says two; the
  // last cut lacks only its final byte. Changing the entry texts above moves these offsets.
  for (std::size_t cut = secondEntryAt; cut < propertyCountAt; ++cut) {
    std::vector<BYTE> truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    auto loaded = NewObject();
    EXPECT_EQ(loaded->Load(test::StreamOver(truncated).get()), E_FAIL) << cut;
    ASSERT_EQ(loaded->Entries().size(), 1u) << cut;
    EXPECT_EQ(loaded->Entries()[0].description, u"first");
    EXPECT_EQ(loaded->IsDirty(), S_OK);
  }
}

TEST(ErrorObjectPersistence, AStreamCutInsideTheFixedFieldsLoadsWhatArrived) {
  // Only a failure from the stream ends Load there; a short read of a fixed field is no error.
  auto source = NewObject();
  source->SetInfo(1, 0xC000100E, E_POINTER);
  auto bytes = test::SaveToBytes(source.get());
  // Twelve bytes hold the result, category and code, so the time and both counts are absent.
  bytes.resize(12);
  auto loaded = NewObject();
  EXPECT_EQ(loaded->Load(test::StreamOver(bytes).get()), S_OK);
  auto view = test::Read(loaded.get());
  EXPECT_EQ(view.result, E_POINTER);
  EXPECT_EQ(view.code, 0xC000100Eu);
  EXPECT_TRUE(view.entries.empty());
}

TEST(ErrorObjectPersistence, NullArgumentsAreRejectedWithoutLeavingAnErrorObject) {
  auto error = NewObject();
  // Each call is followed by a check of the thread's error object, so an object left by one call
  // cannot be blamed on the next.
  EXPECT_EQ(error->Load(nullptr), E_INVALIDARG);
  EXPECT_FALSE(test::TakeThreadError());
  EXPECT_EQ(error->Save(nullptr, TRUE), E_INVALIDARG);
  EXPECT_FALSE(test::TakeThreadError());
  EXPECT_EQ(error->GetClassID(nullptr), E_POINTER);
  EXPECT_FALSE(test::TakeThreadError());
  CLSID clsid{};
  EXPECT_EQ(error->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KelErrorInfo);
  // The size is not offered at all, so even a null pointer gets E_NOTIMPL and not a pointer error.
  EXPECT_EQ(error->GetSizeMax(nullptr), E_NOTIMPL);
}

TEST(ErrorObjectPersistence, SaveWithoutClearingKeepsTheObjectDirty) {
  auto error = NewObject();
  ComPtr<IStream> stream;
  // A null handle makes the stream allocate its own memory, and TRUE frees that memory when the
  // stream is released.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Put()), S_OK);
  ASSERT_EQ(error->Save(stream.get(), FALSE), S_OK);
  EXPECT_EQ(error->IsDirty(), S_OK);
}

}  // namespace
}  // namespace kel
