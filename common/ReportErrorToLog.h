#pragma once
#include "interfaces/KelErrorInfo.h"

namespace kel {

// Hands the error object's record to the service manager's error log (created in process). Every failure on
// the way, and LogError's result, is ignored; nothing is thrown and the thread's error object is untouched.
void ReportErrorToLog(IKelErrorInfo* pError) noexcept;

}  // namespace kel
