// The three output forms of an item, checked on items with awkward content.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "outside/KelLoupeLogItem/CoKelLoupeLogItem.h"
#include "interfaces/StatusItem.h"
#include "tools/loupe-tail/ItemFormat.h"
#include "platform/win/Time.h"

namespace kel::tools {
namespace {

// Builds a date with the inverse of the conversion the formatters use. SYSTEMTIME's third member
// is the day of the week, which is passed as 0 before the day.
DATE At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
  SYSTEMTIME st{year, month, 0, day, hour, minute, second, ms};
  DATE date = 0;
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
  return date;
}

// Each test starts from a fresh item that is filled through its setters and read back with
// ReadItemFields, so fields_ holds what a reader of the interface gets. Tests may then change
// fields_ without touching the item. The server is not set, which gives the forms a null string to
// write.
class ItemFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(com::MakeObject(&item_), S_OK);
    item_->put_Source(Bstr(u"App").get());
    item_->put_Severity(2);
    item_->put_Category(7);
    item_->put_Code(-12);
    // The top bit is set, so as a LONG this is -1073451008, the number the expected lines show.
    item_->put_Code32(static_cast<LONG>(0xC0047000u));
    item_->put_ResultCode(static_cast<LONG>(0x80070002u));
    item_->put_Time(At(2026, 7, 3, 9, 5, 7, 123));
    item_->put_FileName(Bstr(u"C:\\src\\Worker.cpp").get());
    item_->put_LineNumber(42);
    item_->put_FunctionName(Bstr(u"CWorker::Run").get());
    // Holds quotes, a line feed, a tab, characters of two and four UTF-8 bytes, a control
    // character and a comma, so each form meets something it has to treat specially.
    item_->put_Description(Bstr(u"say \"hi\"\n\tto caf\u00e9 \U0001F600 \u0001, ok").get());
    item_->put_IID(Bstr(u"{DABD0003-1998-11D1-B9E5-00805FCD9693}").get());
    auto& params = item_->Params();
    params.Add(Bstr(u"Seq").get(), Variant::I4(5));
    params.Add(Bstr(u"Host").get(), Variant::Str(u"alpha"));
    params.Add(Bstr(u"Load").get(), Variant::R8(2.25));
    params.Add(Bstr(u"Ok").get(), Variant::Bool(true));
    // A default Variant is VT_EMPTY: null in JSON, nothing after the "=" in text, an empty CSV
    // field.
    params.Add(Bstr(u"Nothing").get(), Variant());
    params.Add(Bstr(u"When").get(), Variant::Date(At(2026, 1, 2, 3, 4, 5, 0)));
    ASSERT_EQ(ReadItemFields(item_.get(), &fields_), S_OK);
  }
  ComPtr<logitem::CoKelLoupeLogItem> item_;
  ItemFields fields_;
};

TEST_F(ItemFormat, JsonCarriesEveryPropertyEscaped) {
  char date[32];
  // The expected digits are made from the field itself, as the fraction for 09:05:07.123 has no
  // short decimal form.
  auto end = std::to_chars(date, date + sizeof date, fields_.time).ptr;
  std::string expected =
      "{\"server\":null,\"source\":\"App\",\"category\":7,\"severity\":2,\"code\":-12,\"code32\":-1073451008,"
      "\"resultCode\":-2147024894,\"time\":\"2026-07-03T09:05:07.123\",\"date\":" +
      std::string(date, end) +
      ",\"fileName\":\"C:\\\\src\\\\Worker.cpp\",\"lineNumber\":42,\"functionName\":\"CWorker::Run\","
      "\"description\":\"say \\\"hi\\\"\\n\\tto caf\xC3\xA9 \xF0\x9F\x98\x80 \\u0001, ok\","
      "\"iid\":\"{DABD0003-1998-11D1-B9E5-00805FCD9693}\",\"clsid\":\"{00000000-0000-0000-0000-000000000000}\","
      "\"parameters\":[{\"name\":\"Seq\",\"value\":5,\"type\":\"VT_I4\"},"
      "{\"name\":\"Host\",\"value\":\"alpha\",\"type\":\"VT_BSTR\"},"
      "{\"name\":\"Load\",\"value\":2.25,\"type\":\"VT_R8\"},"
      "{\"name\":\"Ok\",\"value\":true,\"type\":\"VT_BOOL\"},"
      "{\"name\":\"Nothing\",\"value\":null,\"type\":\"VT_EMPTY\"},"
      "{\"name\":\"When\",\"value\":\"2026-01-02T03:04:05.000\",\"type\":\"VT_DATE\"}]}";
  EXPECT_EQ(FormatJson(fields_), expected);
  double back = 0;
  std::from_chars(date, end, back);
  EXPECT_EQ(back, fields_.time);  // the raw date survives the text exactly
}

// Parameters appear here as the variant conversion writes them, "True" and "2026-01-02 03:04:05",
// where JSON has true and an ISO time.
TEST_F(ItemFormat, TextIsOneReadableLine) {
  EXPECT_EQ(FormatText(fields_),
            "2026-07-03 09:05:07.123 sev=2 cat=7 code=-12 CWorker::Run: say \"hi\"\\n\\tto caf\xC3\xA9 \xF0\x9F\x98\x80 "
            "\\x01, ok {Seq=5, Host=alpha, Load=2.25, Ok=True, Nothing=, When=2026-01-02 03:04:05}");
  // Without a function name and parameters, the ": " and the braces must go as well.
  fields_.functionName.reset();
  fields_.parameters.clear();
  fields_.description = u"plain";
  EXPECT_EQ(FormatText(fields_), "2026-07-03 09:05:07.123 sev=2 cat=7 code=-12 plain");
}

TEST_F(ItemFormat, StatusItemsStandOutInTextAndJson) {
  ComPtr<logitem::CoKelLoupeLogItem> status;
  ASSERT_EQ(com::MakeObject(&status), S_OK);
  ASSERT_EQ(loupe::FillSkippedItemsStatus(status.get(), u"App", 15), S_OK);
  // Set after the status is filled in, so the expected line has a known time.
  status->put_Time(At(2026, 7, 3, 9, 5, 7, 123));
  ItemFields fields;
  ASSERT_EQ(ReadItemFields(status.get(), &fields), S_OK);
  EXPECT_EQ(SkippedCount(fields), 15u);
  EXPECT_EQ(FormatText(fields), "2026-07-03 09:05:07.123 status: Skipped 15 items");
  std::string json = FormatJson(fields);
  // Checks the start of the object, since the status members have to come before all others.
  EXPECT_TRUE(json.starts_with("{\"status\":true,\"skipped\":15,\"server\":null,\"source\":\"App\",")) << json;
  EXPECT_NE(json.find("\"description\":\"Skipped 15 items\""), std::string::npos) << json;
  // A status item without a count (or an ordinary item with the same parameter) carries none.
  fields.parameters.clear();
  EXPECT_EQ(SkippedCount(fields), std::nullopt);
  EXPECT_TRUE(FormatJson(fields).starts_with("{\"status\":true,\"server\""));
  EXPECT_EQ(SkippedCount(fields_), std::nullopt);
  EXPECT_EQ(FormatJson(fields_).find("\"status\""), std::string::npos);
}

TEST_F(ItemFormat, CsvHasTheViewersColumnsUnescaped) {
  EXPECT_EQ(CsvHeader(),
            "Server,Source,Time,Severity,Category,Code,CLSID,Code32,Description,FileName,FunctionName,IID,"
            "LineNumber,ResultCode,ParameterCount,Parameter1,Parameter2,Parameter3,Parameter4,Parameter5");
  // The comma puts the field in quotes, while the quotes inside it stay single, as the test's name
  // says.
  fields_.description = u"a, \"quoted\" text";
  // The item has six parameters but there are five value columns: the count says 6, "When" is not
  // shown, and the line ends in the empty field of "Nothing".
  EXPECT_EQ(FormatCsv(fields_),
            ",App,07/03/2026 09:05:07,2,7,-12,{00000000-0000-0000-0000-000000000000},-1073451008,"
            "\"a, \"quoted\" text\",\"C:\\src\\Worker.cpp\",CWorker::Run,{DABD0003-1998-11D1-B9E5-00805FCD9693},42,"
            "-2147024894,6,5,alpha,2.25,True,");
  fields_.parameters.resize(1);
  EXPECT_TRUE(FormatCsv(fields_).ends_with(",1,5,,,,"));  // missing parameters are empty fields
}

// A value of any numeric type, written straight into the variant's storage.
template <class T>
Variant Numeric(VARTYPE vt, T value) {
  // The value members of the variant share one address, so bytes copied to llVal are read back
  // through the member that vt selects. T must match vt and be no larger than eight bytes.
  Variant v;
  v.vt = vt;
  std::memcpy(&v.llVal, &value, sizeof value);
  return v;
}

TEST_F(ItemFormat, EveryNumericTypeIsAJsonNumber) {
  struct Case {
    Variant value;
    const char* json;
  } cases[] = {
      {Numeric<CHAR>(VT_I1, -5), "-5"},
      {Numeric<BYTE>(VT_UI1, 200), "200"},
      {Numeric<SHORT>(VT_I2, -300), "-300"},
      {Numeric<USHORT>(VT_UI2, 65535), "65535"},
      {Numeric<LONG>(VT_I4, -70000), "-70000"},
      {Numeric<ULONG>(VT_UI4, 4000000000u), "4000000000"},
      {Numeric<INT>(VT_INT, -2), "-2"},
      {Numeric<UINT>(VT_UINT, 3000000000u), "3000000000"},
      {Numeric<LONGLONG>(VT_I8, -9007199254740993LL), "-9007199254740993"},
      {Numeric<ULONGLONG>(VT_UI8, 18446744073709551615ull), "18446744073709551615"},
      {Numeric<float>(VT_R4, 0.1f), "0.1"},
      {Numeric<double>(VT_R8, -2.5), "-2.5"},
      {Variant::Error(E_FAIL), "-2147467259"},
  };
  for (Case& c : cases) {
    // Replaces the fixture's parameters, so "N" is the first element. The value is moved out, so
    // each case can be used once.
    fields_.parameters.assign(1, ParamField{u"N", std::move(c.value)});
    std::string json = FormatJson(fields_);
    // The comma after the value matters: without it, an expected "-2" would also be found in
    // "-2.5".
    std::string expected = "[{\"name\":\"N\",\"value\":" + std::string(c.json) + ",";
    EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
  }
}

// The offset is the zone's for the item's own day, summer time included.
TEST_F(ItemFormat, JsonTimeOfALocalSourceCarriesTheUtcOffsetOfThatDay) {
  // POSIX TZ strings count west of UTC as positive, so CET-1 is an hour ahead and 3:30 is behind.
  // The two CET rows differ in season: July gives +02:00, January +01:00.
  struct Case {
    const char* tz;
    DATE time;
    const char* offset;
  } cases[] = {
      {"UTC0", At(2026, 7, 3, 9, 5, 7, 123), "+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2026, 7, 3, 9, 5, 7, 123), "+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2027, 1, 4, 18, 22, 1, 123), "+01:00"},
      {"<-0330>3:30", At(2027, 1, 4, 18, 22, 1, 123), "-03:30"},
  };
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string before = saved ? saved : "";
  // TZ belongs to the whole process, and tzset makes the C library read it again before each case.
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    fields_.time = c.time;
    EXPECT_EQ(UtcOffset(c.time), c.offset) << c.tz;
    std::string json = FormatJson(fields_, JsonTime::WithLocalOffset);
    EXPECT_NE(json.find(IsoTime(c.time) + c.offset + "\",\"date\":"), std::string::npos) << json;
    // In the same zone, the default form must still carry no offset.
    EXPECT_NE(FormatJson(fields_).find(IsoTime(c.time) + "\",\"date\":"), std::string::npos);
  }
  // An unset TZ is not the same as an empty one, so it is removed again and not set to "". A
  // failed EXPECT does not leave the test, so this still runs.
  if (saved) {
    ::setenv("TZ", before.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(ItemFormat, AStringWithZeroCharactersIsKeptWhole) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; built from a plain pointer, the string would end
  // at "a".
  fields_.parameters.assign(1, ParamField{u"Raw", Variant::Str(u"a\0b"s)});
  fields_.description = u"d\0e"s;
  EXPECT_NE(FormatJson(fields_).find("\"description\":\"d\\u0000e\""), std::string::npos) << FormatJson(fields_);
  EXPECT_NE(FormatJson(fields_).find("\"value\":\"a\\u0000b\""), std::string::npos) << FormatJson(fields_);
  EXPECT_TRUE(FormatText(fields_).ends_with("d\\x00e {Raw=a\\x00b}")) << FormatText(fields_);
  EXPECT_TRUE(FormatCsv(fields_).ends_with(",1,a\0b"s + ",,,,")) << FormatCsv(fields_);
}

// Covers the single-character controls U+009B, U+0085 and U+009D and the line separator U+2028,
// besides ESC and BEL. A parameter's name is checked as well as its value.
TEST_F(ItemFormat, TextLetsNoTerminalControlThrough) {
  fields_.description = u"csi \u009B2J nel \u0085 ls \u2028 esc \u001B[31m";
  fields_.parameters.assign(1, ParamField{u"Bell\u0007", Variant::Str(u"osc \u009D")});
  EXPECT_TRUE(FormatText(fields_).ends_with(
      "csi \\u009B2J nel \\u0085 ls \\u2028 esc \\x1B[31m {Bell\\x07=osc \\u009D}"))
      << FormatText(fields_);
}

// A billion days is over two million years, far outside the range of automation dates. Zero is a
// valid date, 30 December 1899, and must not be taken for a missing one.
TEST(ItemTimes, OutOfRangeDatesGiveNoText) {
  EXPECT_EQ(IsoTime(1e9), "");
  EXPECT_EQ(ViewerTime(-1e9), "");
  EXPECT_EQ(IsoTime(0), "1899-12-30T00:00:00.000");
}

}  // namespace
}  // namespace kel::tools
