/*
 * Fills in the description of the running method and clears the thread's COM error object on
 * entry. The name text is put together only when FunctionText is called.
 */
#include "common/KelErrorContext.h"

#include "platform/com/ComPtr.h"
#include "platform/com/ErrorInfo.h"

namespace kel {

namespace {
void DropStaleErrorObject() {
  // GetErrorInfo empties the thread's slot and hands over its reference, which the ComPtr releases
  // on return.
  ComPtr<IErrorInfo> stale;
  GetErrorInfo(0, stale.Put());
}
}  // namespace

KelErrorContext::KelErrorContext(REFCLSID classId, REFIID interfaceId, const char16_t* method)
    : classId_(classId), interfaceId_(interfaceId), method_(method), className_(nullptr), hasClassName_(false) {
  DropStaleErrorObject();
}

KelErrorContext::KelErrorContext(REFCLSID classId, const char16_t* method)
    : KelErrorContext(classId, GUID_NULL, method) {}

// A null class name still counts as given here, so FunctionText then begins with " - ".
KelErrorContext::KelErrorContext(REFCLSID classId, REFIID interfaceId, const char16_t* method,
                                 const char16_t* className)
    : classId_(classId), interfaceId_(interfaceId), method_(method), className_(className), hasClassName_(true) {
  DropStaleErrorObject();
}

KelErrorContext::KelErrorContext(REFCLSID classId, const char16_t* method, const char16_t* className)
    : KelErrorContext(classId, GUID_NULL, method, className) {}

std::u16string KelErrorContext::FunctionText() const {
  if (!hasClassName_) return std::u16string(MethodName());
  std::u16string text(ClassName());
  text.append(u" - ").append(MethodName());
  return text;
}

}  // namespace kel
