#include "common/ChainError.h"

#include <new>

#include "platform/com/ComPtr.h"
#include "platform/com/ErrorInfo.h"
#include "common/internal/ComError.h"
#include "common/CoKelErrorInfo.h"
#include "common/ErrorCodes.h"
#include "common/KelRaise.h"
#include "common/internal/RaisedError.h"
#include "platform/win/Text.h"

namespace kel {

namespace {

// Appends the caller's entry to a kit error object; a failed append still hands the object on.
void Extend(IKelErrorInfo* error, REFCLSID classId, REFIID interfaceId, const KelErrorContext& ctx, int line,
            std::u16string_view file, std::u16string_view description) {
  try {
    Bstr function(ctx.FunctionText()), fileText(file), descriptionText(description);
    error->AddEntry(&classId, &interfaceId, function.get(), fileText.get(), line, descriptionText.get());
  } catch (const std::bad_alloc&) {
  }
}

ComPtr<CoKelErrorInfo> NewChained(HRESULT hr, DWORD status, const KelErrorContext& ctx, int line,
                                  std::u16string_view file, std::u16string_view description) {
  ComPtr<CoKelErrorInfo> error;
  if (FAILED(CoKelErrorInfo::Create(&error))) throw ComError(hr);
  try {
    error->SetInfo(category::kRaised, status, hr);
    error->ResetAndAddEntry(ctx.ClassId(), ctx.InterfaceId(), ctx.FunctionText(), file, line, description);
  } catch (const std::bad_alloc&) {
    throw ComError(hr);
  }
  return error;
}

std::u16string TextOf(HRESULT (STDMETHODCALLTYPE IErrorInfo::*get)(BSTR*), IErrorInfo* error) {
  Bstr text;
  if (FAILED((error->*get)(text.Put()))) return {};
  return std::u16string(text.View());
}

[[noreturn]] void ThrowHandedOut(IKelErrorInfo* error) { KelThrow(ComPtr<IKelErrorInfo>::Adopt(error)); }

}  // namespace

bool ChainError(HRESULT hr, const KelErrorContext& ctx, int line, std::u16string_view file,
                std::u16string_view description, IKelErrorInfo** ppError) {
  ComPtr<IErrorInfo> current;
  GetErrorInfo(0, current.Put());
  if (auto kelError = current.As<IKelErrorInfo>()) {
    Extend(kelError.get(), ctx.ClassId(), GUID_NULL, ctx, line, file, description);
    *ppError = kelError.Detach();
    return true;
  }
  DWORD status = current ? code::kChainedForeign : code::kChainedNoErrorObject;
  *ppError = NewChained(hr, status, ctx, line, file, description).Detach();
  return true;
}

bool ChainErrorFrom(HRESULT hr, IUnknown* pInner, REFIID iid, const KelErrorContext& ctx, int line,
                    std::u16string_view file, std::u16string_view description, IKelErrorInfo** ppError) {
  DWORD status = code::kChainedNoInnerObject;
  ComPtr<IErrorInfo> current;
  if (pInner) {
    ComPtr<ISupportErrorInfo> support;
    if (FAILED(pInner->QueryInterface(IID_PPV_ARGS(support.Put()))) || !support) {
      status = code::kChainedNoSupportErrorInfo;
    } else if (support->InterfaceSupportsErrorInfo(iid) != S_OK) {
      status = code::kChainedNotSupported;
    } else {
      GetErrorInfo(0, current.Put());
      status = current ? code::kChainedForeign : code::kChainedNoErrorObject;
    }
  }
  if (auto kelError = current.As<IKelErrorInfo>()) {
    Extend(kelError.get(), ctx.ClassId(), iid, ctx, line, file, description);
    *ppError = kelError.Detach();
    return true;
  }
  ComPtr<CoKelErrorInfo> error = NewChained(hr, status, ctx, line, file, description);
  if (status == code::kChainedForeign) {
    try {
      error->AddProperty(u"DESCRIPTION", TextOf(&IErrorInfo::GetDescription, current.get()));
      error->AddProperty(u"SOURCE", TextOf(&IErrorInfo::GetSource, current.get()));
    } catch (const std::bad_alloc&) {
      throw ComError(hr);
    }
  }
  *ppError = error.Detach();
  return true;
}

void KelChainError(const KelErrorContext& ctx, HRESULT hr, std::u16string_view description, KelSite site) {
  IKelErrorInfo* error = nullptr;
  if (!ChainError(hr, ctx, site.line, ToUtf16(site.file), description, &error)) throw ComError(hr);
  ThrowHandedOut(error);
}

void KelChainErrorFrom(const KelErrorContext& ctx, HRESULT hr, IUnknown* pInner, REFIID iid,
                       std::u16string_view description, KelSite site) {
  IKelErrorInfo* error = nullptr;
  if (!ChainErrorFrom(hr, pInner, iid, ctx, site.line, ToUtf16(site.file), description, &error))
    throw ComError(hr);
  ThrowHandedOut(error);
}

}  // namespace kel
