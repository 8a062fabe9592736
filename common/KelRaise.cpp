#include "common/KelRaise.h"

#include <new>

#include "common/internal/ComError.h"
#include "common/internal/RaisedError.h"
#include "platform/win/LastError.h"
#include "platform/win/Text.h"

namespace kel {

// value owns the GUID's text, but name is only a view, so the caller's string must outlive the
// property.
KelProperty::KelProperty(std::u16string_view n, REFGUID g) : name(n), value(GuidToString(g)) {}

ComPtr<CoKelErrorInfo> NewKelError(const KelErrorContext& ctx, const KelSite& site, LONG category, DWORD code,
                                   HRESULT result, std::u16string_view description) {
  ComPtr<CoKelErrorInfo> error;
  if (FAILED(CoKelErrorInfo::Create(&error))) throw ComError(result);
  try {
    error->SetInfo(category, code, result);
    error->ResetAndAddEntry(ctx.ClassId(), ctx.InterfaceId(), ctx.FunctionText(), ToUtf16(site.FileName()), site.line,
                            description);
  } catch (const std::bad_alloc&) {
    throw ComError(result);
  }
  return error;
}

// The object's reference moves into the exception, and the frame's handler gets it from there
// through Take.
void KelThrow(ComPtr<IKelErrorInfo> error) { throw RaisedError(std::move(error)); }

namespace {

[[noreturn]] void ThrowRejected(const KelErrorContext& ctx, const KelSite& site, DWORD code, HRESULT result,
                                std::u16string_view description, std::u16string_view param) {
  ComPtr<CoKelErrorInfo> error = NewKelError(ctx, site, category::kRaised, code, result, description);
  try {
    error->AddProperty(u"PARAM", param);
  } catch (const std::bad_alloc&) {
    throw ComError(result);
  }
  KelThrow(std::move(error));
}

}  // namespace

void KelThrowPointer(const KelErrorContext& ctx, std::u16string_view param, KelSite site) {
  ThrowRejected(ctx, site, code::kPointerRejected, E_POINTER, u"Checking Pointer", param);
}

void KelThrowParam(const KelErrorContext& ctx, std::u16string_view param, KelSite site) {
  ThrowRejected(ctx, site, code::kParameterRejected, E_INVALIDARG, u"Checking Parameter", param);
}

void KelThrowError(const KelErrorContext& ctx, HRESULT result, DWORD code, std::u16string_view description,
                   std::initializer_list<KelProperty> properties, KelSite site) {
  ComPtr<CoKelErrorInfo> error = NewKelError(ctx, site, category::kRaised, code, result, description);
  try {
    for (const KelProperty& p : properties) error->AddProperty(p.name, p.value);
  } catch (const std::bad_alloc&) {
    throw ComError(result);
  }
  KelThrow(std::move(error));
}

void KelThrowLastError(const KelErrorContext& ctx, DWORD code, std::u16string_view description,
                       std::initializer_list<KelProperty> properties, KelSite site) {
  // Read first, because building the error object may itself change the thread's last error.
  HRESULT result = HRESULT_FROM_WIN32(static_cast<LONG>(GetLastError()));
  if (SUCCEEDED(result)) result = E_FAIL;
  KelThrowError(ctx, result, code, description, properties, site);
}

void KelThrowHResult(HRESULT hr) { throw ComError(hr); }

void KelThrowAssertion(const KelErrorContext& ctx, std::u16string_view expression, KelSite site) {
  // The frame uses the same category, code and result for an unexpected exception; only the
  // description and EXPRESSION tell the two apart.
  ComPtr<CoKelErrorInfo> error =
      NewKelError(ctx, site, category::kUnexpected, code::kUnexpected, E_UNEXPECTED, u"Assertion Failed");
  try {
    error->AddProperty(u"EXPRESSION", expression);
  } catch (const std::bad_alloc&) {
    throw ComError(E_UNEXPECTED);
  }
  KelThrow(std::move(error));
}

}  // namespace kel
