/*
 * Checks how an error record turns into a log item. Each case fills a CoKelErrorInfo by hand,
 * passes it to RecordToLogItem through its IKelErrorRecord interface and reads the item back as
 * plain fields with test::FieldsOf. The cases cover a full record, the bit fields of the message
 * code, a record with nothing in it, and texts cut to a budget. No service manager or log source
 * is started here.
 */
#include "outside/KelServiceManager/RecordLogItem.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/CoKelErrorInfo.h"
#include "outside/KelServiceManager/PublishTestSupport.h"
#include "platform/com/Bstr.h"
#include "platform/com/Variant.h"
#include "platform/win/Time.h"

namespace kel::servicemanager {
namespace {

constexpr GUID kClass = MakeGuid("{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}");
constexpr GUID kItf = MakeGuid("{D642CD79-47B8-11D4-98EC-00A0C9B2FAC0}");

// The clock is replaced only until this function returns, so the record has to take its time
// inside Create; the time check in the first test rests on that.
ComPtr<CoKelErrorInfo> RecordAt(const FILETIME& time) {
  win::ScopedClockForTesting clock([time] { return time; });
  ComPtr<CoKelErrorInfo> error;
  EXPECT_EQ(CoKelErrorInfo::Create(&error), S_OK);
  return error;
}

TEST(RecordToLogItem, CarriesTheFirstEntryThePropertiesAndTheCodesFields) {
  // SYSTEMTIME puts the day of the week between month and day: this is 3 July 2026, 09:05:07.842.
  // The 0 is the weekday, which SystemTimeToFileTime ignores.
  SYSTEMTIME st{2026, 7, 0, 3, 9, 5, 7, 842};
  FILETIME utc{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &utc));
  auto error = RecordAt(utc);
  // 0xC0047000 splits into severity 3 (top bits 11) and code 0x7000 (low 16 bits); the 0x0004
  // between them survives only in Code32.
  error->SetInfo(8, 0xC0047000, static_cast<HRESULT>(0x80070002));
  // Recorded with its directories, but expected in the item as the bare file name.
  error->ResetAndAddEntry(kClass, kItf, u"RunPipeThread", u"C:\\src\\PipeInstance.cpp", 88, u"Open pipe");
  Bstr fn(u"Caller"), file(u"Caller.cpp"), desc(u"Call RunPipeThread");
  // A second entry, as a caller further up would add it. None of its texts may reach the item,
  // which describes the first entry only.
  error->AddEntry(&GUID_NULL, &GUID_NULL, fn.get(), file.get(), 7, desc.get());
  error->AddProperty(u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App");
  error->AddProperty(u"PARAM", u"bstrSource");

  ComPtr<IKelLoupeLogItem> item;
  ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"LoupeLogger", &item), S_OK);
  test::ItemFields f = test::FieldsOf(item.get());
  EXPECT_EQ((std::tuple{f.category, f.severity, f.code, static_cast<DWORD>(f.code32),
                        static_cast<DWORD>(f.resultCode), f.line}),
            (std::tuple<SHORT, SHORT, SHORT, DWORD, DWORD, LONG>{8, 3, 0x7000, 0xC0047000, 0x80070002, 88}));
  EXPECT_EQ(f.function, u"RunPipeThread");
  EXPECT_EQ(f.file, u"PipeInstance.cpp");
  EXPECT_EQ(f.description, u"Open pipe");
  EXPECT_EQ(f.iid, GuidToString(kItf));
  EXPECT_EQ(f.clsid, GuidToString(kClass));
  EXPECT_EQ(f.server, u".");
  EXPECT_EQ(f.source, u"LoupeLogger");
  EXPECT_EQ(f.parameters, (std::vector<std::pair<std::u16string, std::u16string>>{
                              {u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App"}, {u"PARAM", u"bstrSource"}}));

  // The record's own time, in local time as every item's Time is.
  FILETIME local{};
  SYSTEMTIME localFields{};
  DATE expected = 0;
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  ASSERT_TRUE(FileTimeToSystemTime(&local, &localFields));
  ASSERT_TRUE(SystemTimeToVariantTime(&localFields, &expected));
  EXPECT_DOUBLE_EQ(f.time, expected);
}

TEST(RecordToLogItem, SeverityIsTheCodesTopTwoBitsAndCodeItsLow16) {
  struct Case {
    DWORD code;
    SHORT severity;
    SHORT low;
  };
  // Code is a signed SHORT, so low bits 0xFFFF read back as -1. In 0x0001ABCD bit 16 belongs to
  // neither field: severity is 0 and the code 0xABCD.
  for (const Case& c : {Case{0x40001081, 1, 0x1081}, Case{0x80001035, 2, 0x1035}, Case{0xC000FFFF, 3, -1},
                        Case{5, 0, 5}, Case{0x0001ABCD, 0, static_cast<SHORT>(0xABCD)}}) {
    auto error = RecordAt(win::CurrentFileTime());
    error->SetInfo(-2, c.code, S_OK);
    ComPtr<IKelLoupeLogItem> item;
    ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"S", &item), S_OK);
    test::ItemFields f = test::FieldsOf(item.get());
    EXPECT_EQ(f.severity, c.severity) << std::hex << c.code;
    EXPECT_EQ(f.code, c.low) << std::hex << c.code;
    EXPECT_EQ(f.category, -2);
  }
}

TEST(RecordToLogItem, ARecordWithoutEntriesOrPropertiesGivesEmptyTextsAndZeroGuids) {
  auto error = RecordAt(win::CurrentFileTime());
  error->SetInfo(8, 0x40001081, S_OK);
  ComPtr<IKelLoupeLogItem> item;
  ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"S", &item), S_OK);
  // Read directly from the item, because the check is for a null BSTR and not merely an empty
  // text.
  Bstr description;
  item->get_Description(description.Put());
  EXPECT_TRUE(description.IsNull());
  test::ItemFields f = test::FieldsOf(item.get());
  EXPECT_EQ(f.iid, GuidToString(GUID_NULL));
  EXPECT_TRUE(f.parameters.empty());
  EXPECT_EQ(RecordToLogItem(nullptr, u"S", &item), E_POINTER);
}

TEST(RecordToLogItem, ABudgetCutsEveryTextAndMayLeaveThePropertiesOut) {
  auto error = RecordAt(win::CurrentFileTime());
  error->SetInfo(1, 1, S_OK);
  // 40 letters, a surrogate pair and an x make 43 UTF-16 units, one over the budget of 42. With
  // one unit kept for the ellipsis 41 remain, and the 41st would be half of the pair, so the cut
  // falls back to 40.
  error->ResetAndAddEntry(kClass, kItf, u"Function", u"File.cpp", 1, std::u16string(40, u'd') + u"\U0001F600x");
  error->AddProperty(u"Name", u"short");
  ComPtr<IKelLoupeLogItem> item;
  ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"S", &item, {.maxText = 42}), S_OK);
  // 40 characters and the ellipsis: the pair of surrogates is not split.
  test::ItemFields f = test::FieldsOf(item.get());
  EXPECT_EQ(f.description, std::u16string(40, u'd') + u"\u2026");
  EXPECT_EQ(f.function, u"Function");
  EXPECT_EQ(f.parameters.size(), 1u);
  // The limit counts the ellipsis too: "Function" at 4 becomes three letters and "…".
  ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"S", &item, {.maxText = 4, .keepProperties = false}),
            S_OK);
  f = test::FieldsOf(item.get());
  EXPECT_EQ(f.function, u"Fun\u2026");
  EXPECT_TRUE(f.parameters.empty());
}

}  // namespace
}  // namespace kel::servicemanager
