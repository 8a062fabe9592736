/*
 * Fills real error objects, formats them and parses the line back, so the checks compare values
 * rather than the exact layout of the JSON. FormatTime is also tested directly against fixed
 * instants. The record's own time is made predictable by replacing the clock while the object is
 * created.
 */
#include "outside/KelServiceManager/ErrorRecordJson.h"

#include <gtest/gtest.h>

#include "outside/KelServiceManager/Json.h"
#include "common/CoKelErrorInfo.h"
#include "platform/win/Time.h"

namespace kel::errorlog {
namespace {

constexpr GUID kClass = MakeGuid("{DABD6004-1998-11D1-B9E5-00805FCD9693}");
constexpr GUID kItf = MakeGuid("{DABD0003-1998-11D1-B9E5-00805FCD9693}");

TEST(ErrorRecordJson, TimeIsIso8601InUtcWithFullPrecision) {
  // 2024-02-29T23:59:58.1234567Z
  SYSTEMTIME st{2024, 2, 0, 29, 23, 59, 58, 0};
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  // SYSTEMTIME stops at milliseconds, so the finer digits are added as ticks of 100 ns: 1234567 of
  // them are 0.1234567 s.
  ft = win::FromTicks(win::ToTicks(ft) + 1234567);
  EXPECT_EQ(FormatTime(ft), "2024-02-29T23:59:58.1234567Z");
  // Zero ticks lie before 1970, which exercises a negative Unix time.
  EXPECT_EQ(FormatTime(win::FromTicks(0)), "1601-01-01T00:00:00.0000000Z");
}

TEST(ErrorRecordJson, WritesEveryFieldEntryAndPropertyInOrder) {
  ComPtr<CoKelErrorInfo> error;
  {
    // The first number is 1970-01-01 in ticks since 1601 and the second is one second more, hence
    // the expected 00:00:01. Only creation runs under this clock.
    win::ScopedClockForTesting clock([] { return win::FromTicks(116444736000000000ull + 10'000'000ull); });
    ASSERT_EQ(CoKelErrorInfo::Create(&error), S_OK);
  }
  error->SetInfo(1, 0xC000100E, E_POINTER);
  error->ResetAndAddEntry(kClass, kItf, u"GetName", u"CoKelLoupe.cpp", 42, u"Checking Pointer");
  // The quotes and the line break check that escaping restores the text exactly while the record
  // stays on one line.
  Bstr fn(u"Caller - Run"), file(u"Caller.cpp"), desc(u"Call \"GetName\"\n");
  error->AddEntry(&kClass, &GUID_NULL, fn.get(), file.get(), 7, desc.get());
  error->AddProperty(u"PARAM", u"a");
  error->AddProperty(u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_\u00e9");
  // Repeats a name on purpose: the checks below expect three properties, with the first PARAM
  // already showing "b".
  error->AddProperty(u"PARAM", u"b");

  ComPtr<IKelErrorRecord> record = error.As<IKelErrorRecord>();
  std::string line = FormatRecord(record.get(), {1234, "LoupeLogger", u"Software\\Tessaly\\LoupeLogger"});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto v = ParseJson(line);
  ASSERT_TRUE(v) << line;
  EXPECT_EQ(v->TextOf("time"), "1970-01-01T00:00:01.0000000Z");
  EXPECT_EQ(v->NumberOf("pid"), 1234);
  EXPECT_EQ(v->TextOf("process"), "LoupeLogger");
  EXPECT_EQ(v->TextOf("service"), "Software\\Tessaly\\LoupeLogger");
  EXPECT_EQ(v->TextOf("result"), "0x80004003");
  EXPECT_EQ(v->NumberOf("category", -1), 1);
  EXPECT_EQ(v->TextOf("code"), "0xC000100E");
  EXPECT_EQ(v->TextOf("version"), "4.9.1.0");

  const JsonValue* entries = v->Find("entries");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->items.size(), 2u);
  const JsonValue& e0 = entries->items[0];
  EXPECT_EQ(e0.TextOf("clsid"), "{DABD6004-1998-11D1-B9E5-00805FCD9693}");
  EXPECT_EQ(e0.TextOf("iid"), "{DABD0003-1998-11D1-B9E5-00805FCD9693}");
  EXPECT_EQ(e0.TextOf("function"), "GetName");
  EXPECT_EQ(e0.TextOf("file"), "CoKelLoupe.cpp");
  EXPECT_EQ(e0.NumberOf("line"), 42);
  EXPECT_EQ(e0.TextOf("description"), "Checking Pointer");
  EXPECT_EQ(entries->items[1].TextOf("iid"), "{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(entries->items[1].TextOf("description"), "Call \"GetName\"\n");

  const JsonValue* properties = v->Find("properties");
  ASSERT_TRUE(properties);
  ASSERT_EQ(properties->items.size(), 3u);
  EXPECT_EQ(properties->items[0].TextOf("name"), "PARAM");
  EXPECT_EQ(properties->items[0].TextOf("value"), "b");  // a repeated name shows its current value
  // U+00E9 comes back as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(properties->items[1].TextOf("value"), "\\\\.\\pipe\\KelLoupe_\xc3\xa9");
  EXPECT_EQ(properties->items[2].TextOf("name"), "PARAM");
}

TEST(ErrorRecordJson, LeavesOutTheServiceBeforeInitialize) {
  ComPtr<CoKelErrorInfo> error;
  ASSERT_EQ(CoKelErrorInfo::Create(&error), S_OK);
  // The temporary record pointer lives until the whole expression ends, and the parsed value owns
  // its strings, so nothing refers to the formatted line afterwards.
  auto v = ParseJson(FormatRecord(error.As<IKelErrorRecord>().get(), {1, "p", u""}));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Find("service"));
  // Both arrays are written even when empty, so Find returns no null here.
  EXPECT_EQ(v->Find("entries")->items.size(), 0u);
  EXPECT_EQ(v->Find("properties")->items.size(), 0u);
}

}  // namespace
}  // namespace kel::errorlog
