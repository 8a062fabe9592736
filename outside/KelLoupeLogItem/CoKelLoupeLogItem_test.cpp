/*
 * Tests the log item through its COM methods and through the bytes it saves. Most tests build an
 * item, pass it through a memory stream into a second item and compare what comes back. Others cut
 * or edit the saved bytes to see what Load refuses and what it leaves alone, so they depend on
 * exact offsets in the layout. OddStream stands in for streams with unusual read and seek
 * behaviour.
 */
#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/com/MemoryStream.h"
#include "platform/win/Text.h"
#include "platform/win/Time.h"

namespace kel::logitem {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The same holds for the
// other helpers here that return a value.
ComPtr<CoKelLoupeLogItem> NewItem() {
  ComPtr<CoKelLoupeLogItem> item;
  EXPECT_EQ(com::MakeObject(&item), S_OK);
  return item;
}

// The temporary lives until the end of the full expression, so Text(...).get() is good as a call
// argument but must not be kept. An empty view gives a zero-length string, not a null one.
Bstr Text(std::u16string_view s) { return Bstr::Adopt(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))); }

// Saves with fClearDirty TRUE, so calling this also marks the item as unchanged; tests that look
// at IsDirty rely on that.
std::vector<BYTE> SaveBytes(CoKelLoupeLogItem* item) {
  ComPtr<IStream> stream;
  EXPECT_EQ(com::CreateMemoryStream(nullptr, 0, stream.Put()), S_OK);
  EXPECT_EQ(item->Save(stream.get(), TRUE), S_OK);
  auto* memory = static_cast<com::MemoryStream*>(stream.get());
  return std::vector<BYTE>(memory->Content().begin(), memory->Content().end());
}

// Hands back Load's result unchecked, since several tests expect it to fail.
HRESULT LoadBytes(CoKelLoupeLogItem* item, const std::vector<BYTE>& bytes) {
  ComPtr<IStream> stream;
  EXPECT_EQ(com::CreateMemoryStream(bytes.data(), bytes.size(), stream.Put()), S_OK);
  return item->Load(stream.get());
}

// Saving clears the source item's dirty state as a side effect. The data has to fit one message,
// or the check in SaveBytes fails.
ComPtr<CoKelLoupeLogItem> RoundTrip(CoKelLoupeLogItem* item) {
  auto copy = NewItem();
  EXPECT_EQ(LoadBytes(copy.get(), SaveBytes(item)), S_OK);
  return copy;
}

// Takes the getter as a member pointer so one check serves all string properties. A null string
// comes back as a null Bstr with S_OK.
Bstr GetString(IKelLoupeLogItem* item, HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*get)(BSTR*)) {
  Bstr value;
  EXPECT_EQ((item->*get)(value.Put()), S_OK);
  return value;
}

// Fetches the collection anew on each call; index counts from 0.
ComPtr<IKelLoupeLogParam> Param(IKelLoupeLogItem* item, LONG index) {
  ComPtr<IKelLoupeLogParams> params;
  EXPECT_EQ(item->get_Parameters(params.Put()), S_OK);
  ComPtr<IKelLoupeLogParam> param;
  EXPECT_EQ(params->get_Item(index, param.Put()), S_OK);
  return param;
}

TEST(KelLoupeLogItem, EveryPropertySurvivesSaveAndLoad) {
  auto item = NewItem();
  ASSERT_EQ(item->put_Server(Text(u"host").get()), S_OK);
  ASSERT_EQ(item->put_Source(Text(u"OrderService").get()), S_OK);
  // Negative values check that the sign survives, since Serialize writes these SHORTs as unsigned
  // 16-bit numbers: -7 travels as 0xFFF9.
  ASSERT_EQ(item->put_Category(-7), S_OK);
  ASSERT_EQ(item->put_Severity(3), S_OK);
  ASSERT_EQ(item->put_Code(-32768), S_OK);
  ASSERT_EQ(item->put_Code32(static_cast<LONG>(0x40047004u)), S_OK);
  ASSERT_EQ(item->put_ResultCode(E_FAIL), S_OK);
  ASSERT_EQ(item->put_Time(45123.5678912), S_OK);
  ASSERT_EQ(item->put_FileName(Text(u"orders.cpp").get()), S_OK);
  ASSERT_EQ(item->put_LineNumber(2147483647), S_OK);
  ASSERT_EQ(item->put_FunctionName(Text(u"COrders::Submit").get()), S_OK);
  // The last character takes two UTF-16 units, so this also checks that lengths count units and
  // not characters.
  ASSERT_EQ(item->put_Description(Text(u"Submit order \u00e9\u4e2d\U0001F600").get()), S_OK);
  // Given in lower case and expected back in upper case below: the item keeps the GUID itself and
  // formats it anew on reading.
  ASSERT_EQ(item->put_IID(Text(u"{dabd0002-1998-11d1-b9e5-00805fcd9693}").get()), S_OK);
  ASSERT_EQ(item->put_CLSID(Text(u"{DABAC0A1-1998-11D1-B9E5-00805FCD9693}").get()), S_OK);

  auto copy = RoundTrip(item.get());
  IKelLoupeLogItem* c = copy.get();
  EXPECT_EQ(GetString(c, &IKelLoupeLogItem::get_Server).View(), u"host");
  EXPECT_EQ(GetString(c, &IKelLoupeLogItem::get_Source).View(), u"OrderService");
  SHORT s = 0;
  LONG l = 0;
  DATE d = 0;
  EXPECT_EQ(c->get_Category(&s), S_OK);
  EXPECT_EQ(s, -7);
  EXPECT_EQ(c->get_Severity(&s), S_OK);
  EXPECT_EQ(s, 3);
  EXPECT_EQ(c->get_Code(&s), S_OK);
  EXPECT_EQ(s, -32768);
  EXPECT_EQ(c->get_Code32(&l), S_OK);
  EXPECT_EQ(static_cast<ULONG>(l), 0x40047004u);
  EXPECT_EQ(c->get_ResultCode(&l), S_OK);
  EXPECT_EQ(l, E_FAIL);
  EXPECT_EQ(c->get_Time(&d), S_OK);
  // An exact comparison is right here, because the eight bytes of the DATE are carried over
  // without conversion.
  EXPECT_EQ(d, 45123.5678912);
  EXPECT_EQ(GetString(c, &IKelLoupeLogItem::get_FileName).View(), u"orders.cpp");
  EXPECT_EQ(c->get_LineNumber(&l), S_OK);
  EXPECT_EQ(l, 2147483647);
  EXPECT_EQ(GetString(c, &IKelLoupeLogItem::get_FunctionName).View(), u"COrders::Submit");
  EXPECT_EQ(GetString(c, &IKelLoupeLogItem::get_Description).View(), u"Submit order \u00e9\u4e2d\U0001F600");
  EXPECT_EQ(GetString(c, &IKelLoupeLogItem::get_IID).View(), u"{DABD0002-1998-11D1-B9E5-00805FCD9693}");
  EXPECT_EQ(GetString(c, &IKelLoupeLogItem::get_CLSID).View(), u"{DABAC0A1-1998-11D1-B9E5-00805FCD9693}");
  // The copy was never saved, but a load must also leave an item clean.
  EXPECT_EQ(copy->IsDirty(), S_FALSE);
}

// Runs the same checks on each string property, because a null and an empty string must remain
// different both in memory and in the saved data.
TEST(KelLoupeLogItem, NullAndEmptyStringsStayApart) {
  using Get = HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*)(BSTR*);
  using Put = HRESULT (STDMETHODCALLTYPE IKelLoupeLogItem::*)(BSTR);
  struct Case {
    const char* name;
    Get get;
    Put put;
  };
  const Case cases[] = {
      {"Server", &IKelLoupeLogItem::get_Server, &IKelLoupeLogItem::put_Server},
      {"Source", &IKelLoupeLogItem::get_Source, &IKelLoupeLogItem::put_Source},
      {"FileName", &IKelLoupeLogItem::get_FileName, &IKelLoupeLogItem::put_FileName},
      {"FunctionName", &IKelLoupeLogItem::get_FunctionName, &IKelLoupeLogItem::put_FunctionName},
      {"Description", &IKelLoupeLogItem::get_Description, &IKelLoupeLogItem::put_Description},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = NewItem();
    EXPECT_TRUE(GetString(fresh.get(), c.get).IsNull()) << "a fresh item holds no string at all";
    EXPECT_TRUE(GetString(RoundTrip(fresh.get()).get(), c.get).IsNull());

    auto empty = NewItem();
    ASSERT_EQ((empty.get()->*c.put)(Text(u"").get()), S_OK);
    Bstr loaded = GetString(RoundTrip(empty.get()).get(), c.get);
    EXPECT_FALSE(loaded.IsNull());
    EXPECT_EQ(loaded.Length(), 0u);

    // The item held an empty string until now, so this shows that null replaces an existing value.
    ASSERT_EQ((empty.get()->*c.put)(nullptr), S_OK);
    EXPECT_TRUE(GetString(RoundTrip(empty.get()).get(), c.get).IsNull()) << "writing null clears the string";

    // The strings share their storage: changing one, to anything, leaves every other as it was. The long
    // value takes the strings out of the item's own room, the next ones bring them back.
    auto full = NewItem();
    for (const Case& other : cases) (full.get()->*other.put)(Text(kel::ToUtf16(other.name)).get());
    const std::u16string longer(300, u'l');
    // The values are applied in turn to the same item, so each one replaces the one before and the
    // shared storage has to shrink and grow. The 300 characters take 600 bytes, which still leaves
    // room for the other names in one message.
    const char16_t* const values[] = {nullptr, u"", u"a value longer than any of the names", longer.c_str(), u"x"};
    for (const char16_t* value : values) {
      ASSERT_EQ((full.get()->*c.put)(value ? Text(value).get() : nullptr), S_OK);
      auto copy = RoundTrip(full.get());
      for (const Case& other : cases) {
        if (&other == &c) continue;
        // Checks the item itself as well as its copy, so damage to a neighbouring string shows up
        // whether it arises in memory or in the saved data.
        EXPECT_EQ(GetString(full.get(), other.get).View(), kel::ToUtf16(other.name));
        EXPECT_EQ(GetString(copy.get(), other.get).View(), kel::ToUtf16(other.name));
      }
      Bstr changed = GetString(copy.get(), c.get);
      // The view of a null string compares equal to an empty one, so IsNull has to be checked
      // separately from the text.
      EXPECT_EQ(changed.IsNull(), value == nullptr);
      EXPECT_EQ(changed.View(), value ? value : u"");
    }
  }
}

TEST(KelLoupeLogItem, ParametersOfEveryStorableTypeSurvive) {
  struct Case {
    VARTYPE vt;
    LONGLONG bits;  // the payload, as the union holds it
  };
  const Case cases[] = {
      {VT_EMPTY, 0},  {VT_NULL, 0},          {VT_I1, -5},          {VT_UI1, 250},
      {VT_I2, -300},  {VT_UI2, 65000},       {VT_BOOL, -1},        {VT_I4, -70000},
      {VT_UI4, 4000000000LL}, {VT_INT, -9},  {VT_UINT, 9},         {VT_ERROR, static_cast<LONG>(0x80020004u)},
      {VT_I8, -(1LL << 40)},  {VT_UI8, 1LL << 62},
  };
  auto item = NewItem();
  ComPtr<IKelLoupeLogParams> params;
  ASSERT_EQ(item->get_Parameters(params.Put()), S_OK);
  for (const Case& c : cases) {
    VARIANT v;
    std::memset(&v, 0, sizeof v);
    v.vt = c.vt;
    v.llVal = c.bits;
    // Clears the upper half of the payload for signed 4-byte types. For -70000 the 64-bit value
    // has all its upper bits set; after the cast only 0xFFFEEE90 is left.
    if (c.vt == VT_I4 || c.vt == VT_INT || c.vt == VT_ERROR) v.llVal = static_cast<ULONG>(c.bits);
    ASSERT_EQ(params->Add(Text(u"p").get(), v), S_OK) << c.vt;
  }
  // From here on six parameters follow those of the table, and the checks below find them by
  // position: with 14 table entries they are at indexes 14 to 19. Keep the order of these calls in
  // step with those checks.
  ASSERT_EQ(params->Add(Text(u"r4").get(), [] { VARIANT v{}; v.vt = VT_R4; v.fltVal = 1.5f; return v; }()), S_OK);
  ASSERT_EQ(params->Add(Text(u"r8").get(), Variant::R8(-2.25)), S_OK);
  ASSERT_EQ(params->Add(Text(u"date").get(), Variant::Date(45000.25)), S_OK);
  ASSERT_EQ(params->Add(Text(u"text").get(), Variant::Str(u"value \u00fc")), S_OK);
  ASSERT_EQ(params->Add(Text(u"empty").get(), Variant::Str(u"")), S_OK);
  // A string value with a null pointer, added under a null name: both must come back null and not
  // as empty strings.
  VARIANT nullText{};
  nullText.vt = VT_BSTR;
  ASSERT_EQ(params->Add(nullptr, nullText), S_OK);

  auto copy = RoundTrip(item.get());
  ComPtr<IKelLoupeLogParams> loaded;
  ASSERT_EQ(copy->get_Parameters(loaded.Put()), S_OK);
  LONG count = 0;
  ASSERT_EQ(loaded->get_Count(&count), S_OK);
  // 14 table entries and the 6 added one by one make 20.
  ASSERT_EQ(count, static_cast<LONG>(std::size(cases) + 6));

  for (LONG i = 0; i < static_cast<LONG>(std::size(cases)); ++i) {
    Variant value;
    ASSERT_EQ(Param(copy.get(), i)->get_Value(&value), S_OK);
    EXPECT_EQ(value.vt, cases[i].vt) << i;
    VARIANT expected{};
    expected.llVal = cases[i].bits;
    if (cases[i].vt == VT_I4 || cases[i].vt == VT_INT || cases[i].vt == VT_ERROR) expected.llVal = static_cast<ULONG>(cases[i].bits);
    // Only the bytes that belong to the type are compared. For VT_I1 the value -5 reads as 251
    // through bVal on both sides, so the signed and unsigned types can share a case.
    switch (cases[i].vt) {
      case VT_I1: case VT_UI1: EXPECT_EQ(value.bVal, expected.bVal) << i; break;
      case VT_I2: case VT_UI2: case VT_BOOL: EXPECT_EQ(value.iVal, expected.iVal) << i; break;
      case VT_EMPTY: case VT_NULL: break;
      case VT_I8: case VT_UI8: EXPECT_EQ(value.llVal, expected.llVal) << i; break;
      // The 4-byte types are compared as signed numbers. 4000000000 turns negative in lVal, but
      // equally so on both sides.
      default: EXPECT_EQ(value.lVal, expected.lVal) << i; break;
    }
  }
  auto at = [&](LONG i) {
    Variant v;
    EXPECT_EQ(Param(copy.get(), i)->get_Value(&v), S_OK);
    return v;
  };
  LONG n = static_cast<LONG>(std::size(cases));
  EXPECT_EQ(at(n).vt, VT_R4);
  // 1.5 and the -2.25 below have exact binary forms, so they can be compared without a tolerance.
  EXPECT_EQ(at(n).fltVal, 1.5f);
  EXPECT_EQ(at(n + 1).dblVal, -2.25);
  EXPECT_EQ(at(n + 2).vt, VT_DATE);
  EXPECT_EQ(at(n + 2).date, 45000.25);
  EXPECT_EQ(Bstr(at(n + 3).bstrVal).View(), u"value \u00fc");
  Variant empty = at(n + 4);
  ASSERT_EQ(empty.vt, VT_BSTR);
  EXPECT_NE(empty.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(empty.bstrVal), 0u);
  Variant null = at(n + 5);
  ASSERT_EQ(null.vt, VT_BSTR);
  EXPECT_EQ(null.bstrVal, nullptr);

  Bstr name;
  ASSERT_EQ(Param(copy.get(), n + 3)->get_Name(name.Put()), S_OK);
  EXPECT_EQ(name.View(), u"text");
  ASSERT_EQ(Param(copy.get(), n + 5)->get_Name(name.Put()), S_OK);
  EXPECT_TRUE(name.IsNull());
}

TEST(KelLoupeLogItem, ParameterValuesThatCannotBePersistedAreRefused) {
  auto item = NewItem();
  ComPtr<IKelLoupeLogParams> params;
  ASSERT_EQ(item->get_Parameters(params.Put()), S_OK);
  VARIANT object{};
  object.vt = VT_UNKNOWN;
  // Any interface pointer would do; the item itself is at hand. The count of 0 below shows that
  // the refused value was not kept.
  object.punkVal = static_cast<IKelLoupeLogItem*>(item.get());
  EXPECT_EQ(params->Add(Text(u"o").get(), object), DISP_E_BADVARTYPE);
  VARIANT array{};
  array.vt = 0x2000 | VT_I4;
  EXPECT_EQ(params->Add(Text(u"a").get(), array), DISP_E_BADVARTYPE);
  LONG count = -1;
  ASSERT_EQ(params->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);

  // A by-reference value is stored as what it points to.
  LONG target = 42;
  VARIANT byref{};
  byref.vt = VT_BYREF | VT_I4;
  byref.plVal = &target;
  ASSERT_EQ(params->Add(Text(u"r").get(), byref), S_OK);
  // Changed after the Add, so reading 42 below proves the value was copied and not the pointer.
  target = 7;
  Variant value;
  ASSERT_EQ(Param(item.get(), 0)->get_Value(&value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 42);
  // Replacing the value of a stored parameter has to apply the same type check as Add.
  EXPECT_EQ(Param(item.get(), 0)->put_Value(object), DISP_E_BADVARTYPE);

  ComPtr<IKelLoupeLogParam> none;
  // The collection holds one parameter, so 1 is the first index past the end.
  EXPECT_EQ(params->get_Item(1, none.Put()), DISP_E_BADINDEX);
  EXPECT_EQ(params->get_Item(-1, none.Put()), DISP_E_BADINDEX);
}

TEST(KelLoupeLogItem, WritingThroughAParameterChangesTheItem) {
  auto item = NewItem();
  ComPtr<IKelLoupeLogParams> params;
  ASSERT_EQ(item->get_Parameters(params.Put()), S_OK);
  ASSERT_EQ(params->Add(Text(u"n").get(), Variant::I4(1)), S_OK);
  // Called only for its side effect of clearing the dirty state, so that the next change is the
  // one being measured.
  SaveBytes(item.get());
  EXPECT_EQ(item->IsDirty(), S_FALSE);
  // This write goes past the item's own setters and leaves its stamp_ alone. IsDirty notices it
  // only through the stamp of the parameter collection.
  ASSERT_EQ(Param(item.get(), 0)->put_Value(Variant::I4(2)), S_OK);
  EXPECT_EQ(item->IsDirty(), S_OK);
  Variant v;
  ASSERT_EQ(Param(RoundTrip(item.get()).get(), 0)->get_Value(&v), S_OK);
  EXPECT_EQ(v.lVal, 2);
}

TEST(KelLoupeLogItem, GuidPropertiesTakeOnlyGuids) {
  auto item = NewItem();
  EXPECT_EQ(GetString(item.get(), &IKelLoupeLogItem::get_IID).View(), u"{00000000-0000-0000-0000-000000000000}");
  // In turn: no braces, one digit short in the last group, no GUID at all, and a G in place of a
  // hex digit.
  for (const char16_t* bad : {u"DABD0002-1998-11D1-B9E5-00805FCD9693", u"{DABD0002-1998-11D1-B9E5-00805FCD969}",
                              u"KelLoupe.LogItem", u"{DABD0002-1998-11D1-B9E5-00805FCD969G}"}) {
    EXPECT_EQ(item->put_IID(Text(bad).get()), E_INVALIDARG) << ToUtf8(bad);
    EXPECT_EQ(item->put_CLSID(Text(bad).get()), E_INVALIDARG) << ToUtf8(bad);
  }
  // Sets a real GUID first, so that the null written next has something to clear.
  ASSERT_EQ(item->put_CLSID(Text(u"{DABAC0A1-1998-11D1-B9E5-00805FCD9693}").get()), S_OK);
  ASSERT_EQ(item->put_CLSID(nullptr), S_OK);
  EXPECT_EQ(GetString(item.get(), &IKelLoupeLogItem::get_CLSID).View(), u"{00000000-0000-0000-0000-000000000000}");
}

TEST(KelLoupeLogItem, FreshItemIsStampedWhenMadeNotWhenRead) {
  std::atomic<ULONGLONG> now{133000000000000000ull};
  // The clock reads now through a reference, so the test moves time by changing the variable. It
  // has to be in place before the item is made, because the creation time is taken then.
  win::ScopedClockForTesting clock([&] { return win::FromTicks(now.load()); });
  const DATE made = win::CurrentDate();
  auto item = NewItem();
  // FILETIME ticks are 100 ns long: 36000000000 of them are 3600 seconds.
  now += 36000000000ull;  // an hour later
  DATE d = 0;
  ASSERT_EQ(item->get_Time(&d), S_OK);
  EXPECT_EQ(d, made);
  // The copy is made an hour later and has a creation time of its own. Load must drop that one, or
  // the copy would report the later hour.
  ASSERT_EQ(RoundTrip(item.get())->get_Time(&d), S_OK);
  EXPECT_EQ(d, made);
}

// A typical item: server, source, a description of about 80 characters, a function name, 3 parameters.
ComPtr<CoKelLoupeLogItem> TypicalItem() {
  auto item = NewItem();
  item->put_Server(Text(u".").get());
  item->put_Source(Text(u"OrderService").get());
  item->put_FileName(Text(u"OrderQueue.cpp").get());
  item->put_FunctionName(Text(u"COrderQueue::SubmitPending").get());
  item->put_Description(Text(u"Order 4711 could not be submitted to the settlement service; retry scheduled.").get());
  ComPtr<IKelLoupeLogParams> params;
  item->get_Parameters(params.Put());
  params->Add(Text(u"OrderId").get(), Variant::I4(4711));
  params->Add(Text(u"Customer").get(), Variant::Str(u"Hansen & Partner"));
  params->Add(Text(u"Elapsed").get(), Variant::R8(12.5));
  return item;
}

TEST(KelLoupeLogItem, TypicalItemIsWellUnderOneMessage) {
  auto item = TypicalItem();
  ULARGE_INTEGER size{};
  ASSERT_EQ(item->GetSizeMax(&size), S_OK);
  // The size is exact and not just an upper bound: it equals the number of bytes Save writes.
  EXPECT_EQ(size.QuadPart, SaveBytes(item.get()).size());
  EXPECT_LT(size.QuadPart + loupe::kClassIdBytes, 600u);
}

TEST(KelLoupeLogItem, SaveRefusesAnItemOverOneMessageAndWritesNothing) {
  auto item = TypicalItem();
  ULARGE_INTEGER base{};
  ASSERT_EQ(item->GetSizeMax(&base), S_OK);
  // Grow the description until the item's data is exactly the largest a message can carry.
  std::u16string description(512, u'x');
  item->put_Description(Text(description).get());
  ULARGE_INTEGER size{};
  item->GetSizeMax(&size);
  // Each character takes 2 bytes, so an excess of 10 bytes removes 5 characters. The 512
  // characters must overshoot the limit first, since the subtraction is unsigned, and the excess
  // must be even for the size to land exactly on the limit.
  description.resize(description.size() - (size.QuadPart - loupe::kMaxItemDataBytes) / 2);
  item->put_Description(Text(description).get());
  item->GetSizeMax(&size);
  ASSERT_EQ(size.QuadPart, loupe::kMaxItemDataBytes);
  EXPECT_EQ(SaveBytes(item.get()).size(), loupe::kMaxItemDataBytes);

  // One character more puts the data 2 bytes over the limit, the smallest step a string can make.
  item->put_Description(Text(description + u"y").get());
  ComPtr<IStream> stream;
  ASSERT_EQ(com::CreateMemoryStream(nullptr, 0, stream.Put()), S_OK);
  // Clears the thread's error object, so the one found after the Save must come from that Save.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(item->Save(stream.get(), TRUE), KEL_E_LOGITEM_TOO_LARGE);
  EXPECT_EQ(static_cast<com::MemoryStream*>(stream.get())->Content().size(), 0u);
  // The refused Save was asked to clear the dirty state, but may do so only after a complete
  // write.
  EXPECT_EQ(item->IsDirty(), S_OK);
  ComPtr<IErrorInfo> error;
  ASSERT_EQ(GetErrorInfo(0, error.Put()), S_OK);
  Bstr text;
  ASSERT_EQ(error->GetDescription(text.Put()), S_OK);
  // The reported size includes the class id, which travels in the same message: 1024 bytes allowed
  // plus the 2 of the extra character.
  EXPECT_NE(text.Utf8().find("1026 bytes"), std::string::npos) << text.Utf8();
  EXPECT_NE(text.Utf8().find("1024"), std::string::npos) << text.Utf8();
}

TEST(KelLoupeLogItem, ParametersAskedForBeforeOrAfterALoadAreTheLoadedOnes) {
  // Despite its name, withTwo carries the three parameters of TypicalItem, which is why 3 is
  // expected below.
  const std::vector<BYTE> withTwo = SaveBytes(TypicalItem().get()), withNone = SaveBytes(NewItem().get());
  auto count = [](IKelLoupeLogParams* params) {
    LONG n = -1;
    params->get_Count(&n);
    return n;
  };
  // A collection held from before a load shows what was loaded, whether the load brought parameters or none.
  auto held = NewItem();
  // Load must refill this same collection object; making a new one would leave the held pointer
  // showing the old parameters.
  ComPtr<IKelLoupeLogParams> before;
  ASSERT_EQ(held->get_Parameters(before.Put()), S_OK);
  ASSERT_EQ(LoadBytes(held.get(), withTwo), S_OK);
  EXPECT_EQ(count(before.get()), 3);
  // Bytes without parameters must still empty a collection that already exists.
  ASSERT_EQ(LoadBytes(held.get(), withNone), S_OK);
  EXPECT_EQ(count(before.get()), 0);
  // Asked for after the load: the loaded ones, and asking changes nothing.
  for (const auto* bytes : {&withTwo, &withNone}) {
    auto loaded = NewItem();
    ASSERT_EQ(LoadBytes(loaded.get(), *bytes), S_OK);
    ComPtr<IKelLoupeLogParams> after;
    ASSERT_EQ(loaded->get_Parameters(after.Put()), S_OK);
    EXPECT_EQ(count(after.get()), bytes == &withTwo ? 3 : 0);
    // After withNone, get_Parameters has to make the collection on the spot. It starts with stamp
    // 0, so the item still counts as unchanged.
    EXPECT_EQ(loaded->IsDirty(), S_FALSE);
  }
}

// A stream over bytes that behaves like one of the streams a load may meet.
class OddStream final : public com::Object<OddStream, IStream> {
 public:
  // Memory reads and seeks normally. CannotTellPosition fails every Seek, RefusesReadsPastTheEnd
  // fails a read that asks for more than is left instead of shortening it, and ShortReads hands
  // out at most 7 bytes per call.
  enum class Kind { Memory, CannotTellPosition, RefusesReadsPastTheEnd, ShortReads };
  OddStream(Kind kind, std::vector<BYTE> bytes) : kind_(kind), bytes_(std::move(bytes)) {}

  HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    std::size_t left = bytes_.size() - at_;
    if (kind_ == Kind::RefusesReadsPastTheEnd && cb > left) return STG_E_READFAULT;
    // The smallest of the request, the rest and the cap: a request for 58 bytes with 500 left
    // gives 7 for ShortReads and 58 for the other kinds.
    ULONG n = static_cast<ULONG>(std::min<std::size_t>({cb, left, kind_ == Kind::ShortReads ? 7u : cb}));
    std::memcpy(pv, bytes_.data() + at_, n);
    at_ += n;
    if (pcbRead) *pcbRead = n;
    // A shortened read still reports S_OK for ShortReads, so the caller has to go by the byte
    // count. The other kinds answer S_FALSE when fewer bytes came than were asked for.
    return n == cb || (kind_ == Kind::ShortReads && n > 0) ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    if (kind_ == Kind::CannotTellPosition) return STG_E_INVALIDFUNCTION;
    // Seeking from the end is not supported: that origin gets a base of -1 and is turned away with
    // the negative positions.
    LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(at_) : -1;
    if (base < 0 || base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
    at_ = static_cast<std::size_t>(base + move.QuadPart);
    if (position) position->QuadPart = at_;
    return S_OK;
  }
  // The remaining methods mostly just fail, so a load that came to depend on Stat or Clone would
  // be caught here.
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

 private:
  Kind kind_;
  std::vector<BYTE> bytes_;
  std::size_t at_ = 0;
};

TEST(KelLoupeLogItem, ALoadLeavesTheStreamJustAfterTheItemWhateverTheStream) {
  // Two items and a marker in one stream: each load must take its own item's bytes and no more.
  auto second = TypicalItem();
  // A different description makes it visible which of the two items a load has read.
  second->put_Description(Text(u"second").get());
  std::vector<BYTE> bytes = SaveBytes(TypicalItem().get()), more = SaveBytes(second.get());
  bytes.insert(bytes.end(), more.begin(), more.end());
  const BYTE marker[] = {'e', 'n', 'd'};
  bytes.insert(bytes.end(), std::begin(marker), std::end(marker));
  using Kind = OddStream::Kind;
  for (Kind kind : {Kind::Memory, Kind::CannotTellPosition, Kind::RefusesReadsPastTheEnd, Kind::ShortReads}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ComPtr<IStream> stream;
    // Each kind gets its own copy of the bytes and starts at position 0.
    ASSERT_EQ(com::CreateObject<OddStream>(nullptr, IID_PPV_ARGS(stream.Put()), kind, bytes), S_OK);
    auto a = NewItem(), b = NewItem();
    ASSERT_EQ(a->Load(stream.get()), S_OK);
    // Succeeds only if the first load left the stream at the first byte of the second item, even
    // where Seek cannot put back what was read too far.
    ASSERT_EQ(b->Load(stream.get()), S_OK);
    EXPECT_EQ(GetString(a.get(), &IKelLoupeLogItem::get_Description).View().substr(0, 6), u"Order ");
    EXPECT_EQ(GetString(b.get(), &IKelLoupeLogItem::get_Description).View(), u"second");
    BYTE tail[8] = {};
    ULONG n = 0;
    // Asks for exactly the 3 bytes that should be left: a larger request would be refused by one
    // kind, and 3 stays under the cap of 7 of another.
    stream->Read(tail, 3, &n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(tail, marker, 3), 0);
  }
}

TEST(KelLoupeLogItem, LoadRefusesEveryTruncationAndKeepsWhatItHad) {
  auto source = TypicalItem();
  std::vector<BYTE> bytes = SaveBytes(source.get());
  auto target = NewItem();
  target->put_Description(Text(u"before").get());
  // Tries each length from 0 to one byte short of the whole. All must fail, because the layout has
  // no optional tail: the counts at the front say how much has to follow.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<BYTE> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_TRUE(FAILED(LoadBytes(target.get(), part))) << cut;
  }
  // The same target went through all the failed loads, so a single one that stored part of its
  // data would show here.
  EXPECT_EQ(GetString(target.get(), &IKelLoupeLogItem::get_Description).View(), u"before");
  // Trailing zeros, as a recorded block has them, are never read.
  bytes.resize(1024, 0);
  EXPECT_EQ(LoadBytes(target.get(), bytes), S_OK);
}

TEST(KelLoupeLogItem, LoadRefusesDamagedFields) {
  std::vector<BYTE> good = SaveBytes(TypicalItem().get());
  // Returns a copy of the good bytes with the low width bytes of value written at offset, so each
  // case has exactly one damaged spot.
  auto at = [&](std::size_t offset, std::uint32_t value, std::size_t width) {
    std::vector<BYTE> bad = good;
    std::memcpy(bad.data() + offset, &value, width);
    return bad;
  };
  // 2 bytes of version and 58 of fixed fields come before it.
  constexpr std::size_t kServer = 60;  // the first string follows the fixed fields
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
  };
  // String counts are in bytes and include the terminator: the server "." has count 4, its
  // character at offset 64 and its terminator at 66, which the last case overwrites. Counts of 3
  // and 1 cannot hold whole 2-byte characters.
  const Case cases[] = {
      {"unknown version", at(0, 2, 2)},
      {"odd string count", at(kServer, 3, 4)},
      {"string count of 1", at(kServer, 1, 4)},
      {"string longer than any message", at(kServer, 0x7FFFFFF0u, 4)},
      {"string without terminator", at(kServer + 4 + 2, 'x', 2)},
  };
  for (const Case& c : cases) {
    auto item = NewItem();
    // Expects the format error in particular, so that damage can be told from a stream that failed
    // to read.
    EXPECT_EQ(LoadBytes(item.get(), c.bytes), KEL_E_LOGITEM_FORMAT) << c.what;
  }
  // A parameter of a type this layout does not know.
  auto item = NewItem();
  ComPtr<IKelLoupeLogParams> params;
  item->get_Parameters(params.Put());
  // With a null name the parameter takes 8 bytes: 4 for the name's length, 2 for the type and 2
  // for the value. The type therefore starts 4 bytes before the end of the data, where it is
  // overwritten below.
  params->Add(nullptr, Variant::I2(1));
  std::vector<BYTE> withParam = SaveBytes(item.get());
  std::uint16_t vt = VT_DISPATCH;
  std::memcpy(withParam.data() + withParam.size() - 4, &vt, 2);
  EXPECT_EQ(LoadBytes(NewItem().get(), withParam), KEL_E_LOGITEM_FORMAT);
}

TEST(KelLoupeLogItem, EmptyStringWrittenWithCountZeroReadsAsEmpty) {
  std::vector<BYTE> bytes = SaveBytes(NewItem().get());
  // Fresh item: five null strings (count 0xFFFFFFFF each) and no parameters. Rewrite the server as count 0.
  std::vector<BYTE> edited(bytes.begin(), bytes.begin() + 60);
  edited.insert(edited.end(), {0, 0, 0, 0});
  // Continues at 64 to skip the 4-byte null count that the zeros replace; the other four strings
  // and the parameter count stay as they were.
  edited.insert(edited.end(), bytes.begin() + 64, bytes.end());
  auto item = NewItem();
  ASSERT_EQ(LoadBytes(item.get(), edited), S_OK);
  Bstr server = GetString(item.get(), &IKelLoupeLogItem::get_Server);
  EXPECT_FALSE(server.IsNull());
  EXPECT_EQ(server.Length(), 0u);
}

TEST(KelLoupeLogItem, FreshItemLayoutIsTheFixedFieldsAndNullStrings) {
  auto item = NewItem();
  item->put_Time(0);
  std::vector<BYTE> bytes = SaveBytes(item.get());
  // 60 bytes up to the strings, 4 for each of the five null lengths and 2 for the parameter count:
  // 82.
  ASSERT_EQ(bytes.size(), 60u + 5 * 4 + 2);
  // The version is stored low byte first, so 1 appears as the bytes 1 and 0.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0);
  for (std::size_t i = 60; i < 80; ++i) EXPECT_EQ(bytes[i], 0xFF) << i;
  EXPECT_EQ(bytes[80], 0);
  EXPECT_EQ(bytes[81], 0);
  CLSID clsid{};
  // The class id is asked for separately because it is not part of the saved data.
  ASSERT_EQ(item->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_KelLoupeLogItem);
}

}  // namespace
}  // namespace kel::logitem
