#pragma once
// Everything a method of the kit's components needs to report errors: the frame, the raise helpers,
// chaining, the error log and the saver.
#include "common/ChainError.h"
#include "common/CoKelErrorInfo.h"
#include "common/ErrorCodes.h"
#include "common/KelErrorContext.h"
#include "common/KelErrorInfoSaver.h"
#include "common/KelMethod.h"
#include "common/KelRaise.h"
#include "common/ReportErrorToLog.h"
