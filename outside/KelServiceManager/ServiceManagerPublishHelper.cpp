// servicemanager_publish_helper KEY TEXT...
// Starts the service manager in process with the registry key KEY, as an executable does, logs one record
// described as each TEXT, then stops and terminates it: a second process publishing under a key.
#include <cstdio>

#include "common/CoKelErrorInfo.h"
#include "common/ReportErrorToLog.h"
#include "interfaces/KelServiceManager.h"
#include "platform/com/Activation.h"
#include "platform/com/Apartment.h"
#include "platform/win/Text.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  int status = 0;
  {
    kel::ComPtr<IKelServiceManager> manager;
    kel::Bstr key(kel::ToUtf16(argv[1]));
    if (FAILED(CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(manager.Put()))) ||
        FAILED(manager->Initialize(nullptr, key.get())) || FAILED(manager->Start())) {
      status = 4;
    }
    for (int i = 2; status == 0 && i < argc; ++i) {
      kel::ComPtr<kel::CoKelErrorInfo> error;
      if (FAILED(kel::CoKelErrorInfo::Create(&error))) return 5;
      error->SetInfo(1, 0x40000001, S_OK);
      error->ResetAndAddEntry(GUID_NULL, GUID_NULL, u"main", u"ServiceManagerPublishHelper.cpp", i,
                              kel::ToUtf16(argv[i]));
      kel::ReportErrorToLog(error.get());
    }
    if (manager) {
      manager->Stop();
      manager->Terminate();
    }
  }
  CoUninitialize();
  return status;
}
