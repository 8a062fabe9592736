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

using test::ParametersOf;
using test::TextOf;

constexpr GUID kClass = MakeGuid("{D642CD7A-47B8-11D4-98EC-00A0C9B2FAC0}");
constexpr GUID kItf = MakeGuid("{D642CD79-47B8-11D4-98EC-00A0C9B2FAC0}");

ComPtr<CoKelErrorInfo> RecordAt(const FILETIME& time) {
  win::ScopedClockForTesting clock([time] { return time; });
  ComPtr<CoKelErrorInfo> error;
  EXPECT_EQ(CoKelErrorInfo::Create(&error), S_OK);
  return error;
}

TEST(RecordToLogItem, CarriesTheFirstEntryThePropertiesAndTheCodesFields) {
  SYSTEMTIME st{2026, 7, 0, 3, 9, 5, 7, 842};
  FILETIME utc{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &utc));
  auto error = RecordAt(utc);
  error->SetInfo(8, 0xC0047000, static_cast<HRESULT>(0x80070002));
  error->ResetAndAddEntry(kClass, kItf, u"RunPipeThread", u"C:\\src\\PipeInstance.cpp", 88, u"Open pipe");
  Bstr fn(u"Caller"), file(u"Caller.cpp"), desc(u"Call RunPipeThread");
  error->AddEntry(&GUID_NULL, &GUID_NULL, fn.get(), file.get(), 7, desc.get());
  error->AddProperty(u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App");
  error->AddProperty(u"PARAM", u"bstrSource");

  ComPtr<IKelLoupeLogItem> item;
  ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"LoupeLogger", &item), S_OK);
  SHORT category = 0, severity = 0, code = 0;
  LONG code32 = 0, result = 0, line = 0;
  DATE time = 0;
  item->get_Category(&category);
  item->get_Severity(&severity);
  item->get_Code(&code);
  item->get_Code32(&code32);
  item->get_ResultCode(&result);
  item->get_LineNumber(&line);
  item->get_Time(&time);
  EXPECT_EQ(category, 8);
  EXPECT_EQ(severity, 3);
  EXPECT_EQ(code, 0x7000);
  EXPECT_EQ(static_cast<DWORD>(code32), 0xC0047000u);
  EXPECT_EQ(static_cast<DWORD>(result), 0x80070002u);
  EXPECT_EQ(line, 88);
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_FunctionName), u"RunPipeThread");
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_FileName), u"PipeInstance.cpp");
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_Description), u"Open pipe");
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_IID), GuidToString(kItf));
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_CLSID), GuidToString(kClass));
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_Server), u".");
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_Source), u"LoupeLogger");
  EXPECT_EQ(ParametersOf(item.get()), (std::vector<std::pair<std::u16string, std::u16string>>{
                                      {u"Pipe Name", u"\\\\.\\pipe\\KelLoupe_App"}, {u"PARAM", u"bstrSource"}}));

  // The record's own time, in local time as every item's Time is.
  FILETIME local{};
  SYSTEMTIME localFields{};
  DATE expected = 0;
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  ASSERT_TRUE(FileTimeToSystemTime(&local, &localFields));
  ASSERT_TRUE(SystemTimeToVariantTime(&localFields, &expected));
  EXPECT_DOUBLE_EQ(time, expected);
}

TEST(RecordToLogItem, SeverityIsTheCodesTopTwoBitsAndCodeItsLow16) {
  struct Case {
    DWORD code;
    SHORT severity;
    SHORT low;
  };
  for (const Case& c : {Case{0x40001081, 1, 0x1081}, Case{0x80001035, 2, 0x1035}, Case{0xC000FFFF, 3, -1},
                        Case{5, 0, 5}, Case{0x0001ABCD, 0, static_cast<SHORT>(0xABCD)}}) {
    auto error = RecordAt(win::CurrentFileTime());
    error->SetInfo(-2, c.code, S_OK);
    ComPtr<IKelLoupeLogItem> item;
    ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"S", &item), S_OK);
    SHORT severity = 0, code = 0, category = 0;
    item->get_Severity(&severity);
    item->get_Code(&code);
    item->get_Category(&category);
    EXPECT_EQ(severity, c.severity) << std::hex << c.code;
    EXPECT_EQ(code, c.low) << std::hex << c.code;
    EXPECT_EQ(category, -2);
  }
}

TEST(RecordToLogItem, ARecordWithoutEntriesOrPropertiesGivesEmptyTextsAndZeroGuids) {
  auto error = RecordAt(win::CurrentFileTime());
  error->SetInfo(8, 0x40001081, S_OK);
  ComPtr<IKelLoupeLogItem> item;
  ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"S", &item), S_OK);
  Bstr description;
  item->get_Description(description.Put());
  EXPECT_TRUE(description.IsNull());
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_IID), GuidToString(GUID_NULL));
  EXPECT_TRUE(ParametersOf(item.get()).empty());
  EXPECT_EQ(RecordToLogItem(nullptr, u"S", &item), E_POINTER);
}

TEST(RecordToLogItem, ABudgetCutsEveryTextAndMayLeaveThePropertiesOut) {
  auto error = RecordAt(win::CurrentFileTime());
  error->SetInfo(1, 1, S_OK);
  error->ResetAndAddEntry(kClass, kItf, u"Function", u"File.cpp", 1, std::u16string(40, u'd') + u"\U0001F600x");
  error->AddProperty(u"Name", u"short");
  ComPtr<IKelLoupeLogItem> item;
  ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"S", &item, {.maxText = 42}), S_OK);
  // 40 characters and the ellipsis: the pair of surrogates is not split.
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_Description), std::u16string(40, u'd') + u"\u2026");
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_FunctionName), u"Function");
  EXPECT_EQ(ParametersOf(item.get()).size(), 1u);
  ASSERT_EQ(RecordToLogItem(error.As<IKelErrorRecord>().get(), u"S", &item, {.maxText = 4, .keepProperties = false}),
            S_OK);
  EXPECT_EQ(TextOf(item.get(), &IKelLoupeLogItem::get_FunctionName), u"Fun\u2026");
  EXPECT_TRUE(ParametersOf(item.get()).empty());
}

}  // namespace
}  // namespace kel::servicemanager
