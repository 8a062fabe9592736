/*
 * Fills a log item that the caller owns and may use again for the next one. Both fillers first run
 * the same reset, which sets source and time and drops old parameters, and then write the
 * remaining fields. One copies a parsed input line; the other derives its content from the item
 * number by remainders, so apart from the time a given number and source yield the same item
 * again.
 */
#include "tools/loupe-source/DemoItem.h"

#include "platform/win/Text.h"
#include "platform/win/Time.h"

namespace kel::tools {
namespace {

void Reset(logitem::CoKelLoupeLogItem* item, std::u16string_view source) {
  item->put_Server(nullptr);
  item->put_Source(Bstr(source).get());
  item->put_Time(win::CurrentDate());
  // Add appends, so without this a reused item would gain four more parameters with each demo
  // item.
  item->Params().Clear();
}

}  // namespace

void FillLineItem(logitem::CoKelLoupeLogItem* item, const SourceLine& line, std::u16string_view source) {
  Reset(item, source);
  item->put_Severity(line.severity);
  item->put_Category(line.category);
  item->put_Code(line.code);
  // A line has just one code, so the 32-bit field repeats the 16-bit one with its sign kept: -9
  // stays -9.
  item->put_Code32(line.code);
  item->put_ResultCode(S_OK);
  item->put_FileName(Bstr(u"stdin").get());
  item->put_LineNumber(0);
  item->put_FunctionName(Bstr(u"loupe-source").get());
  item->put_Description(Bstr::FromUtf8(line.description).get());
}

void FillDemoItem(logitem::CoKelLoupeLogItem* item, std::uint64_t n, std::u16string_view source) {
  static constexpr const char16_t* kWhat[] = {
      u"Order accepted", u"Cache refreshed", u"Slow response from settlement service", u"Connection lost; retrying",
      u"Batch written", u"Configuration reloaded", u"Queue length above threshold"};
  static constexpr const char16_t* kHosts[] = {u"alpha", u"bravo", u"charlie"};
  static constexpr SHORT kCategories[] = {1, 2, 3, 5, 8};
  Reset(item, source);
  // The remainders use different cycle lengths (4, 17, 5, 7, 3), so the fields do not repeat in
  // step. For n = 7: severity 3, code 1007, category 3, host "bravo", load 1.75, result E_FAIL, Ok
  // false, and a Code32 of 0xC00403EF.
  auto severity = static_cast<SHORT>(n % 4);
  auto code = static_cast<SHORT>(1000 + n % 17);
  item->put_Severity(severity);
  item->put_Category(kCategories[n % std::size(kCategories)]);
  item->put_Code(code);
  // Laid out like a message identifier: the severity in the top two bits.
  item->put_Code32(static_cast<LONG>((static_cast<std::uint32_t>(severity) << 30) | 0x00040000u | static_cast<std::uint16_t>(code)));
  item->put_ResultCode(severity == 3 ? E_FAIL : S_OK);
  item->put_FileName(Bstr(u"DemoWorker.cpp").get());
  item->put_LineNumber(static_cast<LONG>(100 + n % 400));
  item->put_FunctionName(Bstr(u"CDemoWorker::Step").get());
  item->put_Description(Bstr(FormatW(u"Demo item %llu: %s", static_cast<unsigned long long>(n),
                                     kWhat[n % std::size(kWhat)])).get());
  auto& params = item->Params();
  params.Add(Bstr(u"Seq").get(), Variant::I4(static_cast<LONG>(n)));
  params.Add(Bstr(u"Host").get(), Variant::Str(kHosts[n % std::size(kHosts)]));
  params.Add(Bstr(u"Load").get(), Variant::R8(static_cast<double>(n % 100) / 4));
  params.Add(Bstr(u"Ok").get(), Variant::Bool(severity < 3));
}

}  // namespace kel::tools
