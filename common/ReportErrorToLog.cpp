#include "common/ReportErrorToLog.h"

#include "platform/com/Activation.h"
#include "platform/com/ComPtr.h"
#include "interfaces/KelServiceManager.h"

namespace kel {

void ReportErrorToLog(IKelErrorInfo* pError) noexcept {
  if (!pError) return;
  try {
    ComPtr<IKelErrorRecord> record;
    if (FAILED(pError->QueryInterface(IID_PPV_ARGS(record.Put()))) || !record) return;
    ComPtr<IKelErrorLog> log;
    if (FAILED(CoCreateInstance(CLSID_KelServiceManager, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(log.Put()))) ||
        !log)
      return;
    log->LogError(record.get());
  } catch (...) {
    // A log that cannot be reached must never take the reporting method down.
  }
}

}  // namespace kel
