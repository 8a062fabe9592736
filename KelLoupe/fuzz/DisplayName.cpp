// The display name: any name parses, its options are read without fault, and a name written again from
// what was parsed parses to the same server, source and options. The input is UTF-16 code units.
#include <cstdint>
#include <string>

#include "KelLoupe/MonitorName.h"
#include "platform/com/HResult.h"
#include "platform/testing/fuzz/CodeUnits.h"
#include "platform/testing/fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::loupe;
  std::u16string name = kel::fuzz::CodeUnits(data, size);
  MonitorName parsed = ParseMonitorName(name);
  MonitorOptions options;
  if (SUCCEEDED(ReadMonitorOptions(parsed.server, parsed.source, parsed.options, &options)))
    (void)RecordFileName(options.logPath, NextRecordFileNumber(0));

  std::u16string again = u"KelLoupe://" + parsed.server + u"/" + parsed.source;
  if (parsed.options) again += u"," + *parsed.options;
  MonitorName reparsed = ParseMonitorName(again);
  KEL_FUZZ_CHECK(reparsed.server == parsed.server && reparsed.source == parsed.source &&
                 reparsed.options == parsed.options);
  return 0;
}
