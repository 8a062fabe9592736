/*
 * Runs each status report inside the kit's error frame, checking the service pointer first so that
 * an override of OnServiceStatusReport never receives null.
 */
#include "common/StatusCallback.h"

#include "common/ChainError.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"

namespace kel {

HRESULT StatusCallback::StatusReport(IUnknown* pService, LONG lStatus) {
  KelErrorContext ctx(mainClass_, IID_IKelServiceManagerImpl, u"StatusReport");
  return KelMethod(ctx, [&] {
    KEL_CHECK_PARAM(ctx, pService);
    KelCheckResult(ctx, OnServiceStatusReport(pService, lStatus), u"Call OnServiceStatusReport");
    return S_OK;
  });
}

}  // namespace kel
