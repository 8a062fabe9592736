// errorlog_append_helper COUNT TAG PAYLOAD_BYTES
// Reports COUNT error objects through ReportErrorToLog, each with the properties TAG, INDEX and a PAYLOAD of
// PAYLOAD_BYTES characters, so tests can check that appends from several processes stay whole lines.
#include <cstdlib>
#include <string>

#include "platform/com/Apartment.h"
#include "common/CoKelErrorInfo.h"
#include "common/ReportErrorToLog.h"
#include "platform/win/Text.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int count = std::atoi(argv[1]);
  std::u16string tag = kel::ToUtf16(argv[2]);
  std::u16string payload(static_cast<std::size_t>(std::atoi(argv[3])), u'x');
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  for (int i = 0; i < count; ++i) {
    kel::ComPtr<kel::CoKelErrorInfo> error;
    if (FAILED(kel::CoKelErrorInfo::Create(&error))) return 4;
    error->SetInfo(1, 0xC0047000, E_FAIL);
    error->ResetAndAddEntry(GUID_NULL, GUID_NULL, u"main", u"ErrorLogAppendHelper.cpp", i, u"Append");
    error->AddProperty(u"TAG", tag);
    error->AddProperty(u"INDEX", kel::ToUtf16(std::to_string(i)));
    error->AddProperty(u"PAYLOAD", payload);
    kel::ReportErrorToLog(error.get());
  }
  CoUninitialize();
  return 0;
}
